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
  std::string out, err;
  std::optional<int> code;
  while (auto e = started->events.Next()) {
    switch (e->kind) {
      case ChildEvent::Kind::kStdout: out += e->data; break;
      case ChildEvent::Kind::kStderr: err += e->data; break;
      case ChildEvent::Kind::kReadError: break;
      case ChildEvent::Kind::kTerminated: code = e->code; break;
    }
  }
  if (code == 0) {
    auto keys = ParseJsonDocument(out);
    if (!keys) return base::Fail("zorvan keys printed something that is not JSON: " +
                                 keys.error().message());
    return std::move(*keys);
  }
  return base::Fail(StderrReason(err, "zorvan keys failed and said nothing"));
}

}  // namespace zorvan::desktop::native
