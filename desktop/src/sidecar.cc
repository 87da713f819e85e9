/*
 * Starts the zorvan program and turns what it prints into values or failure texts. Opening a
 * tunnel drops the one stored for the id, starts a child, writes the connect description to its
 * input and waits for its first output line; the forward in that line is checked before the tunnel
 * enters the shared map. A separate task then drains the child's events and removes the entry when
 * the child ends. The map is used under its mutex, which is not held while waiting for a child.
 */
#include "sidecar.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>

#include "base/sshnames.h"
#include "base/utf8.h"
#include "native_commands.h"
#include "tasks.h"

namespace zorvan::desktop {
namespace {

constexpr char kForwardRefused[] = "the tunnel reported a forward this app will not use: ";
constexpr char kNotJson[] = "the tunnel printed something that is not JSON: ";
constexpr char kDidNotComeUp[] = "the tunnel did not come up";
constexpr char kExitedSilently[] = "the tunnel exited without saying why";

// The replace handler turns ill-formed UTF-8 in strings into U+FFFD, where the library's default
// handler would throw.
std::string Compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `s` as well-formed UTF-8, one U+FFFD for each maximal subpart of an
// ill-formed sequence (the longest start of a well-formed sequence, or one
// byte), as the Unicode standard recommends.
std::string WellFormedUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need;  // continuation bytes
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, cp = b & 0x0F;
      // Four lead bytes narrow the next byte's range: E0 and F0 would otherwise admit overlong
      // forms, ED surrogates, and F4 values above U+10FFFF. So ED A0 80 stops at A0 and yields
      // three U+FFFD, one for each byte.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      base::AppendRune(out, base::kRuneError);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
      unsigned char c = byte(i + k);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    // k counts the lead byte and the continuations accepted. A cut-short F0 9F 98 is passed over
    // as three bytes for one U+FFFD, and the byte that broke the run is looked at again as a lead.
    base::AppendRune(out, k == need + 1 ? cp : base::kRuneError);
    i += k;
  }
  return out;
}

bool WhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

}  // namespace

base::Result<Json> ParseJsonDocument(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = e.what();
    if (what.starts_with("[json.exception.")) {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return base::Fail(what);
  }
}

std::expected<StartedChild, SpawnFailure> SpawnZorvan(const std::vector<std::string>& words) {
  const ShellPlugin* shell = ShellPlugin::Current();
  if (shell == nullptr)
    return std::unexpected(SpawnFailure{true, "the child-process plug-in is not set up"});
  auto path = shell->Beside("zorvan");
  if (!path) return std::unexpected(SpawnFailure{true, path.error().message()});
  auto child = StartChild(*path, words);
  if (!child) return std::unexpected(SpawnFailure{false, child.error().message()});
  return std::move(*child);
}

base::Result<Forward> ParseForward(const Json& ssh) {
  auto refuse = [&] { return base::Fail(kForwardRefused + Compact(ssh)); };
  if (!ssh.is_object()) return refuse();
  Forward f;
  auto port = ssh.find("port");
  if (port == ssh.end()) return refuse();
  // The range is checked on the 64-bit value before the cast, since 65558 cast first would wrap to
  // 22. Numbers written as 22.0 or 1e1 are stored as floating point and match neither branch.
  if (port->is_number_unsigned() && port->get<uint64_t>() >= 1 && port->get<uint64_t>() <= 65535)
    f.port = static_cast<uint16_t>(port->get<uint64_t>());
  else if (port->is_number_integer() && port->get<int64_t>() >= 1 && port->get<int64_t>() <= 65535)
    f.port = static_cast<uint16_t>(port->get<int64_t>());
  else
    return refuse();

  auto user = ssh.find("user");
  if (user == ssh.end() || !user->is_string()) return refuse();
  const auto& u = user->get_ref<const std::string&>();
  if (!base::IsSafeSSHUser(u)) return refuse();
  f.user = u;

  auto identity = ssh.find("identity");
  if (identity != ssh.end() && !identity->is_null()) {
    if (!identity->is_string()) return refuse();
    const auto& path = identity->get_ref<const std::string&>();
    // An absolute path does not depend on ssh's working folder, and a NUL byte would end the
    // argument early.
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) return refuse();
    f.identity = path;
  }

  auto only = ssh.find("identities_only");
  // A missing or non-boolean value counts as false and does not refuse the forward.
  f.identities_only = only != ssh.end() && only->is_boolean() && only->get<bool>();
  return f;
}

void KeptOutput::Add(std::string_view bytes) {
  total_ += bytes.size();
  // head_ fills first and stops at kHalf bytes, so the subtraction cannot go below zero.
  const size_t to_head = std::min(bytes.size(), kHalf - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.size() >= kHalf) {
    // This piece alone covers what the tail keeps, so the older tail is dropped.
    tail_.assign(bytes.substr(bytes.size() - kHalf));
    return;
  }
  // Trimmed only once it holds twice what it keeps, so no more bytes are
  // moved than arrive.
  if (tail_.size() + bytes.size() > 2 * kHalf) tail_.erase(0, tail_.size() + bytes.size() - kHalf);
  // Fewer than kHalf bytes are left in this piece; when the trim ran, the append brings the tail
  // to exactly kHalf.
  tail_.append(bytes);
}

std::string KeptOutput::Text() const {
  // Up to this total nothing has been trimmed, so the two strings joined are the whole input.
  if (total_ <= kKept) return head_ + tail_;
  const std::string marker = "\n[… " + std::to_string(total_ - kKept) + " bytes left out …]\n";
  std::string out;
  out.reserve(kKept + marker.size());
  // Between trims the tail may grow to twice kHalf, so its last kHalf bytes are taken. Past kKept
  // it holds at least that many, and the offset cannot underflow.
  out.append(head_).append(marker).append(tail_, tail_.size() - kHalf);
  return out;
}

std::string StderrReason(std::string_view bytes, std::string_view fallback) {
  // Worked on in place: up to a whole kept output may arrive here.
  std::string out = WellFormedUTF8(bytes);
  size_t end = out.size();
  while (end > 0) {
    // Steps back over continuation bytes to the start of the last character, which works because
    // the text is well-formed by now.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    if (!WhiteSpace(base::DecodeRune(out, start).value)) break;
    end = start;
  }
  out.resize(end);
  size_t begin = 0;
  while (begin < out.size()) {
    base::Rune r = base::DecodeRune(out, begin);
    if (!WhiteSpace(r.value)) break;
    begin += r.size;
  }
  out.erase(0, begin);
  if (out.empty()) return std::string(fallback);
  // The rest is not trimmed again, so "error:  two" gives " two". A bare "error:" lacks the blank
  // and stays.
  if (out.starts_with("error: ")) out.erase(0, 7);
  return out;
}

base::Result<std::pair<Json, Forward>> JudgeTunnelAnswer(std::string_view line) {
  auto answer = ParseJsonDocument(line);
  if (!answer) return base::Fail(kNotJson + answer.error().message());
  if (answer->is_object()) {
    auto ready = answer->find("ready");
    if (ready != answer->end() && ready->is_boolean() && ready->get<bool>()) {
      auto ssh = answer->find("ssh");
      // A missing ssh value is judged as null. The forward is parsed before the answer is moved
      // out, since ssh points into it.
      Forward f = TRY(ParseForward(ssh == answer->end() ? Json(nullptr) : *ssh));
      return std::pair{std::move(*answer), std::move(f)};
    }
    auto error = answer->find("error");
    if (error != answer->end() && error->is_string()) return base::Fail(error->get<std::string>());
  }
  return base::Fail(kDidNotComeUp);
}

base::Result<std::pair<Json, Forward>> AwaitTunnelAnswer(ChildEvents& events) {
  KeptOutput err;
  while (auto e = events.Next()) {
    switch (e->kind) {
      case ChildEvent::Kind::kStderr:
        err.Add(e->data);  // each line keeps its own terminator
        break;
      case ChildEvent::Kind::kReadError:
        break;
      case ChildEvent::Kind::kStdout:
        // The first output decides, whatever it holds; the child may still be running.
        return JudgeTunnelAnswer(e->data);
      case ChildEvent::Kind::kTerminated:
        return base::Fail(StderrReason(err.Text(), kExitedSilently));
    }
  }
  return base::Fail(StderrReason(err.Text(), kExitedSilently));
}

void TunnelWaiter(Tunnels& tunnels, ChildEvents events, std::string instance_id,
                  uint64_t serial) {
  while (auto e = events.Next())
    if (e->kind == ChildEvent::Kind::kTerminated) break;
  std::lock_guard lock(tunnels.mu);
  auto it = tunnels.map.find(instance_id);
  // The tunnel may have been reopened under this id while the older child was ending. The serial
  // tells the two apart, so the newer entry stays.
  if (it != tunnels.map.end() && it->second.child.serial() == serial) tunnels.map.erase(it);
}

namespace native {

base::Result<Json> TunnelOpen(App&, Tunnels& tunnels, const std::string& instance_id,
                              const Json& connect) {
  {
    // Whatever follows, the tunnel stored for this id ends first.
    std::lock_guard lock(tunnels.mu);
    // Dropping the handle closes that child's input; an id with no tunnel changes nothing.
    tunnels.map.erase(instance_id);
  }
  auto started = SpawnZorvan({"tunnel"});
  if (!started)
    return base::Fail((started.error().missing ? kZorvanMissing : "could not start the tunnel: ") +
                      started.error().text);
  if (auto st = started->child.Write(Compact(connect) + "\n"); !st)
    return base::Fail("could not hand the tunnel its connection details: " + st.error().message());
  // On a failure the child's input closes with its handle, and the child
  // ends by itself.
  auto [answer, forward] = TRY(AwaitTunnelAnswer(started->events));
  // Read before the handle is moved into the map, since the move sets the source's serial to 0.
  uint64_t serial = started->child.serial();
  {
    std::lock_guard lock(tunnels.mu);
    // Replaces a tunnel that another open for the same id may have stored while this one waited.
    tunnels.map.insert_or_assign(instance_id, Tunnel{std::move(started->child), forward});
  }
  // Started after the insert, so a child that has already ended still finds its entry to remove.
  // The registry is held by reference and must outlive the task.
  SpawnTask([&tunnels, events = std::move(started->events), instance_id, serial]() mutable {
    TunnelWaiter(tunnels, std::move(events), std::move(instance_id), serial);
  });
  return std::move(answer);
}

base::Status TunnelClose(Tunnels& tunnels, const std::string& instance_id) {
  std::lock_guard lock(tunnels.mu);
  // The child's waiter later finds no entry with its serial and leaves the map alone.
  tunnels.map.erase(instance_id);
  return base::Ok();
}

}  // namespace native
}  // namespace zorvan::desktop
