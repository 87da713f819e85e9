#include "api/error.h"

#include <optional>

#include "api/decode.h"
#include "base/tabwriter.h"

namespace zorvan::api {

namespace {
struct errorBody {
  std::optional<json::Raw> detail;
  template <class V>
  void Fields(V& v) {
    v("detail", detail);
  }
};
}  // namespace

std::string Error::Message() const {
  if (Status == 401) return kSignInText;
  if (Status == 403) return "this API key lacks the required scope (" + Detail + ")";
  if (Status == 404 || Status == 405) {
    if (Detail.empty() || Detail == "Not Found" || Detail == "Method Not Allowed") {
      return kRollingOutText;
    }
    return Detail;
  }
  if (!Detail.empty()) return Detail;
  return "control plane returned " + std::to_string(Status);
}

base::Error errorFrom(std::int64_t status, std::string_view body) {
  Error e{status, ""};
  errorBody parsed;
  // A body that is not a JSON object, or one without `detail`, gives an
  // empty detail.
  if (json::Decode(body, parsed) && parsed.detail && parsed.detail->text != "null") {
    const std::string& raw = parsed.detail->text;
    if (!raw.empty() && raw.front() == '"') {
      std::string text;
      if (json::Decode(raw, text)) e.Detail = std::move(text);
    } else {
      e.Detail = raw;
    }
  }
  // The detail is the control plane's text, and the error's text ends up on
  // the user's terminal as one `error:` line. Shown whole, a line feed in it
  // could start a second line that looks like one of this program's own, and
  // an escape sequence could drive the terminal. So the error's text shows
  // every control character (line feed and tab too) as U+FFFD; the payload
  // keeps the detail as it came for callers that test it.
  std::string message = base::SafeCell(e.Message());
  return base::Error::Typed(std::move(e), std::move(message));
}

base::Error makeReachError(std::string_view base, base::Error cause) {
  std::string message = "cannot reach " + std::string(base) + ": " + cause.message();
  return base::Error::TypedWrap(reachError{std::string(base)}, std::move(message),
                                std::move(cause));
}

const base::Error* Unwrap(const base::Error& err) { return err.cause(); }

}  // namespace zorvan::api
