// `scheduled`: launches that wait for a time or a price; the readers of the
// --at and --when-cheaper values and the local display of a time.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/duration.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/tabwriter.h"
#include "base/utf8.h"
#include "common.h"
#include "launch.h"

namespace zorvan::cmd {

using namespace std::chrono_literals;

namespace {

// Both limits are inclusive, since parseWait compares with < and >: exactly 10m and exactly 7d
// (168h) pass, while 9m59s and 169h are refused.
constexpr std::chrono::nanoseconds kMinWait = 10min;
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(24 * 7);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits of `s` at `pos`.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  // The length is checked first, so the loop can index freely. `pos` moves only after all `n`
  // digits have been read, so a failed read leaves the caller's position alone. The widths used
  // here, at most 4, keep `v` far inside an int.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// A local date and time "YYYY-MM-DD<sep>h:mm" or "...hh:mm", read in the
// process's time zone.
std::optional<Time> parseLocal(std::string_view s, char sep) {
  size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  auto month = digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  auto day = digits(s, pos, 2);
  if (!day || !expect(s, pos, sep)) return std::nullopt;
  // The hour may have one digit; every other field has its full width.
  size_t hourDigits = (pos + 1 < s.size() && isDigit(s[pos + 1])) ? 2 : 1;
  // The width comes from a look one character ahead: in "9:00" the second character is a colon, so
  // one digit is read; in "09:00" it is a digit, so two are.
  auto hour = digits(s, pos, hourDigits);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  auto minute = digits(s, pos, 2);
  // The text must be used up here, which refuses seconds or a zone: "2026-10-08T09:00:00" still
  // has ":00" left.
  if (!minute || pos != s.size()) return std::nullopt;
  // Out-of-range fields (hour 24, 30 February) are refused.
  auto t = base::FromLocal(*year, *month, *day, *hour, *minute);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

base::Result<std::chrono::nanoseconds> parseWait(std::string_view text) {
  // Lowering comes first so that "3D" reads like "3d". The error text quotes this trimmed and
  // lowered form, so " Soon " is reported as "soon".
  const std::string s = base::ToLower(base::TrimSpace(text));
  auto notAWait = [&] { return base::Fail(base::Quote(s) + " is not a wait: use 24h or 3d"); };
  std::chrono::nanoseconds wait{};
  // A final 'd' means whole days, read here as an optional sign and digits, so "1.5d" and "3 d"
  // are refused. Any other text goes to base::ParseDuration.
  if (!s.empty() && s.back() == 'd') {
    std::string_view n(s.data(), s.size() - 1);
    bool negative = false;
    if (!n.empty() && (n[0] == '+' || n[0] == '-')) {
      negative = n[0] == '-';
      n.remove_prefix(1);
    }
    if (n.empty()) return notAWait();
    // A count beyond 100000 days (still within the duration's range) is
    // judged by its sign alone, however many digits it has.
    constexpr int64_t kCap = 100'000;
    int64_t days = 0;
    for (char c : n) {
      if (!isDigit(c)) return notAWait();
      // Clamping at every digit keeps the product at or below 1,000,009, so a long count cannot
      // overflow: twenty nines reach 100000 at the sixth digit and stay there.
      days = std::min(days * 10 + (c - '0'), kCap);
    }
    // At the cap this is 8.64e18 ns, just under the 9.22e18 a signed 64-bit count holds, with
    // either sign.
    wait = std::chrono::hours(24) * (negative ? -days : days);
  } else {
    auto d = base::ParseDuration(s);
    if (!d) return notAWait();
    wait = *d;
  }
  // Both branches meet here, so a zero or negative wait is called too short, not malformed: "0"
  // and "-1d" get this message.
  if (wait < kMinWait)
    return base::Fail("--when-cheaper needs at least 10m, so there is time to try more than once");
  if (wait > kMaxWait) return base::Fail("a launch can wait for a price for 7 days at most");
  return wait;
}

// The forms are tried in order: RFC 3339 with its own offset, then local time with 'T', then local
// time with one blank. `now` is an argument, so both limits are measured from the same instant.
base::Result<Time> parseStartAt(std::string_view text, Time now) {
  const std::string s(base::TrimSpace(text));
  std::optional<Time> t;
  if (auto r = base::ParseRFC3339(s)) {
    t = *r;
  } else if (auto l = parseLocal(s, 'T')) {
    t = *l;
  } else if (auto l2 = parseLocal(s, ' ')) {
    t = *l2;
  } else {
    return base::Fail(base::Quote(s) +
                      " is not a time: use 2026-10-08T09:00 (your time) or 2026-10-08T07:00:00Z");
  }
  // With `now` at 10:00:00Z, 10:02:00Z passes and 10:01:59Z does not. A time in the past fails
  // here too.
  if (*t < now.Add(2min))
    return base::Fail("--at must be at least 2 minutes from now; to start sooner, leave it off");
  if (*t > now.Add(std::chrono::hours(24 * 30))) return base::Fail("--at must be within 30 days");
  return *t;
}

// Seconds are cut, not rounded, and the year is not shown.
std::string localTime(Time t) { return base::FormatCivil(base::LocalCivil(t), "%a %e %b %H:%M"); }

// Text that is not RFC 3339 comes back unchanged, so a table cell shows what was received instead
// of failing the whole listing.
std::string localTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  return t ? localTime(*t) : std::string(text);
}

// `id` is a prefix and must match exactly one pending launch. Only the typed id is lowered, so it
// finds ids stored in lower case. An empty id is a prefix of every id.
base::Result<api::ScheduledLaunch> pickScheduled(const std::vector<api::ScheduledLaunch>& list,
                                                 const std::string& id) {
  const std::string want = base::ToLower(id);
  std::vector<const api::ScheduledLaunch*> found;
  for (const auto& s : list) {
    if (s.State == "pending" && s.ID.starts_with(want)) found.push_back(&s);
  }
  if (found.size() == 1) return *found[0];
  if (found.empty()) return base::Fail("no waiting launch " + base::Quote(id) + ": see zorvan scheduled");
  return base::Fail(base::Quote(id) + " matches " + std::to_string(found.size()) +
                    " waiting launches; use more of the id");
}

// A state is spelled out only when the field that explains it is set; otherwise, and for states
// not named here, the raw word is shown.
std::string scheduledState(const api::ScheduledLaunch& s) {
  if (s.State == "pending" && s.WaitUntil) return "waiting for the price until " + localTime(*s.WaitUntil);
  if (s.State == "launched" && s.InstanceID) return "started " + shortID(*s.InstanceID);
  if (s.State == "failed" && s.Failure) return "did not start: " + *s.Failure;
  return s.State;
}

std::string scheduledWhat(const api::ScheduledLaunch& s) {
  const auto& r = s.Request;  // a free JSON object
  int64_t count = 0;
  std::string card, image;
  if (r.is_object()) {
    // A non-empty name wins and nothing else is read. The type test comes before get, which throws
    // on a value of another type.
    if (auto name = r.find("name"); name != r.end() && name->is_string() && !name->get<std::string>().empty())
      return name->get<std::string>();
    if (auto c = r.find("gpu_count"); c != r.end() && c->is_number()) {
      if (c->is_number_integer()) {
        count = c->get<int64_t>();
      } else {
        // Casting a double outside the int64_t range is undefined, so values at or past the
        // bounds, set just inside 2^63 (about 9.223e18), never reach the cast. 2.9 becomes 2.
        double d = c->get<double>();
        // A fraction is dropped; a count beyond the integer range is clamped.
        if (d >= 9.2e18)
          count = std::numeric_limits<int64_t>::max();
        else if (d <= -9.2e18)
          count = std::numeric_limits<int64_t>::min();
        else
          count = static_cast<int64_t>(d);
      }
    }
    if (auto g = r.find("gpu_model_code"); g != r.end() && g->is_string()) card = g->get<std::string>();
    if (auto i = r.find("image"); i != r.end() && i->is_string()) image = i->get<std::string>();
  }
  return launchWhat(count, card, image);
}

Status cmdScheduled(const Context& ctx, const Words& words) {
  auto c = TRY(client());
  // Showing and cancelling both need the list, so it is fetched before the words are checked.
  auto list = TRY(c.ScheduledLaunches(ctx));
  if (words.empty()) {
    if (list.empty()) {
      std::fputs("Nothing scheduled. Start one later with: zorvan launch --at 2026-10-08T09:00\n", stdout);
      return {};
    }
    base::TabWriter w;
    w.Row({"ID", "START", "STATE", "LAUNCHES"});
    for (const auto& s : list)
      w.Row(
          std::vector<std::string>{shortID(s.ID), localTime(s.StartAt), scheduledState(s), scheduledWhat(s)});
    return w.Flush(stdout);
  }
  if (words.size() != 2 || words[0] != "cancel") return base::Fail("usage: zorvan scheduled [cancel <id>]");
  auto picked = TRY(pickScheduled(list, words[1]));
  // The full id from the list is sent, not the typed prefix. TRY returns on failure, so the
  // message below appears only after a successful cancel.
  TRY(c.CancelScheduledLaunch(ctx, picked.ID));
  std::printf("Cancelled %s. It will not start.\n", shortID(picked.ID).c_str());
  return {};
}

}  // namespace zorvan::cmd
