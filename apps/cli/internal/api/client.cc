/*
 * Turns calls on a Client into HTTP requests and their outcomes into a decoded answer or an error.
 * Both get and sendBytes build a Request, have its URL checked and pass it to do_, which checks
 * the headers, picks the kind of connection, gathers the body and sorts the outcome. The retry
 * helpers stand apart from this path: a caller wraps a whole attempt in withRetries. The remaining
 * functions make the texts that go into paths, queries and headers.
 */
#include "api/client.h"
#include "api/transport.h"

#include <curl/curl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/output.h"
#include "zorvan/endpoints.h"

namespace zorvan::api {


Client New(std::string_view baseURL, std::string key) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  Client c;
  c.BaseURL = std::string(baseURL);
  c.Key = std::move(key);
  c.HTTP.Timeout = std::chrono::seconds(30);
  // Copies of the Client share this one Transport; do_ refuses a Client that has none.
  c.HTTP.conn = std::make_shared<Transport>();
  return c;
}

Writer FdWriter(int fd) {
  return [fd](std::string_view chunk) -> base::Status {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        // A signal came before any byte was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return base::Fail(base::WriteError(errno));
      }
      // write may take less than it was given: if 4 of 10 bytes are taken, the loop goes round
      // with the other 6.
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

// The error names the header but leaves out its value, so a malformed key does not end up in the
// message.
base::Status CheckHeaders(const Request& req) {
  for (const auto& [name, value] : req.headers) {
    if (value.find_first_of("\r\n") == std::string::npos) continue;
    if (name == "Authorization") return base::Fail(kKeyHoldsControl);
    return base::Fail("the " + name + " header holds a line break");
  }
  return {};
}

base::Status Client::get(const base::Context& ctx, std::string_view path,
                         const Destination& dst) const {
  Request req{ctx, "GET", BaseURL + std::string(path), {}, std::nullopt};
  // Parsed for the error alone. A bad URL fails here with the parser's own error, which retryable
  // does not accept, instead of as a reachError.
  if (auto parts = ParseURL(req.url); !parts) return std::unexpected(parts.error());
  if (!Key.empty()) req.headers.emplace_back("Authorization", "Bearer " + Key);
  return do_(req, dst);
}

base::Status Client::sendBytes(const base::Context& ctx, std::string_view method,
                               std::string_view path, std::string_view key, std::string body,
                               const Destination& dst) const {
  Request req{ctx, std::string(method), BaseURL + std::string(path), {}, std::move(body)};
  if (auto parts = ParseURL(req.url); !parts) return std::unexpected(parts.error());
  req.headers.emplace_back("Content-Type", "application/json");
  // Key is the client's credential, while the parameter key below is the idempotency key of this
  // one request.
  if (!Key.empty()) req.headers.emplace_back("Authorization", "Bearer " + Key);
  if (!key.empty()) req.headers.emplace_back("Idempotency-Key", std::string(key));
  return do_(req, dst);
}

base::Status Client::do_(const Request& req, const Destination& dst) const {
  if (!HTTP.conn) return base::Fail("the HTTP client was not made by New");
  TRY(CheckHeaders(req));
  std::string body;
  bool keyed = false;
  for (const auto& [name, value] : req.headers) {
    // An empty value does not count as a key, and the name is compared without regard to case.
    if (Lower(name) == "idempotency-key" && !value.empty()) keyed = true;
  }
  // A request that is neither a GET nor keyed goes out on a fresh connection,
  // so that the HTTP layer never sends it a second time on its own.
  bool fresh = req.method != "GET" && !keyed;
  auto outcome = HTTP.conn->Exchange(req, HTTP.Timeout, fresh,
                                     [&body](long, std::string_view data) {
                                       // body never grows past kAnswerLimit, so this cannot wrap
                                       // below zero. With 4 bytes of room and a piece of 10, 4 are
                                       // kept and the result is false, which tells the transport
                                       // that the limit is passed.
                                       std::size_t room = kAnswerLimit - body.size();
                                       body.append(data.substr(0, room));
                                       return data.size() <= room;
                                     });
  // The order matters: without a usable answer there is no status to judge, and a refused redirect
  // carries its own body, not the one gathered above.
  if (outcome.err) return std::unexpected(makeReachError(BaseURL, *outcome.err));
  if (outcome.refusedRedirect) return std::unexpected(errorFrom(outcome.status, outcome.redirectBody));
  if (outcome.status >= 400) return std::unexpected(errorFrom(outcome.status, body));
  if (!dst) return {};
  return dst(body);
}

std::string NewIdempotencyKey() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  static constexpr char hex[] = "0123456789abcdef";
  std::string key = "cli-";
  // Each byte gives two digits, high half first: 0x2f becomes "2f".
  for (unsigned char c : b) {
    key += hex[c >> 4];
    key += hex[c & 0xF];
  }
  return key;
}

bool retryable(const base::Error& err) {
  if (err.Is<reachError>()) return true;
  if (const Error* e = err.As<Error>()) {
    return e->Status == 502 || e->Status == 503 || e->Status == 504;
  }
  return false;
}

base::Status withRetries(const base::Context& ctx, const std::function<base::Status()>& attempt) {
  static constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(1),
                                                    std::chrono::seconds(3)};
  base::Status st = attempt();
  for (auto wait : kWaits) {
    // The context is asked separately because a reachError caused by a cancellation still counts
    // as retryable.
    if (st || !retryable(st.error()) || ctx.Done()) return st;
    // A wait cut short returns the attempt's own error, which says more than that the context
    // ended.
    if (!ctx.Sleep(wait)) return st;
    st = attempt();
  }
  return st;
}

std::string PathEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // A segment of only dots would be read as a step up or in place.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+:=@", c) != nullptr;
    // strchr also finds the zero that ends its set, so keep is true for a zero byte; the second
    // test sends it on to be escaped as %00.
    if (keep && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // Since a plus sign stands for a blank here, a real plus has to be escaped as %2B below.
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string UTCText(Time t) {
  // floor goes to the earlier second before 1970 too: half a second before the epoch gives
  // 23:59:59, where a plain cast would give 00:00:00.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace zorvan::api
