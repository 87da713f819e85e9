// renter_keys: the user's WireGuard and SSH public keys, as `zorvan keys
// --json` prints them, run as a child to its end.
#include <optional>
#include <string>

#include "native_commands.h"
#include "sidecar.h"

namespace zorvan::desktop::native {

base::Result<Json> RenterKeys(App&) {
  auto started = SpawnZorvan({"keys", "--json"});
  if (!started)
    return base::Fail((started.error().missing ? kZorvanMissing : "could not run zorvan keys: ") +
                      started.error().text);
  // The keys are a few hundred bytes: standard output is kept only up to
  // KeptOutput::kKept bytes, and beyond that read on and dropped.
  std::string out;
  bool out_too_long = false;
  KeptOutput err;
  std::optional<int> code;
  while (auto e = started->events.Next()) {
    switch (e->kind) {
      case ChildEvent::Kind::kStdout:
        if (out_too_long) break;
        if (out.size() + e->data.size() > KeptOutput::kKept) {
          out_too_long = true;
          std::string().swap(out);
        } else {
          out += e->data;
        }
        break;
      case ChildEvent::Kind::kStderr: err.Add(e->data); break;
      case ChildEvent::Kind::kReadError: break;
      case ChildEvent::Kind::kTerminated: code = e->code; break;
    }
  }
  if (code == 0) {
    constexpr char kNotJson[] = "zorvan keys printed something that is not JSON: ";
    if (out_too_long) return base::Fail(std::string(kNotJson) + "more than 1 MiB");
    auto keys = ParseJsonDocument(out);
    if (!keys) return base::Fail(kNotJson + keys.error().message());
    return std::move(*keys);
  }
  return base::Fail(StderrReason(err.Text(), "zorvan keys failed and said nothing"));
}

}  // namespace zorvan::desktop::native
