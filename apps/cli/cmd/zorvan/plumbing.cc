// `zorvan tunnel`: the desktop application's tunnels. One connect description
// comes in on standard input; one answer line goes out on standard output;
// the tunnel then lives until standard input ends or a signal arrives.
#include "plumbing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "api/decode.h"
#include "api/json.h"
#include "api/records.h"
#include "commands.h"
#include "connect.h"
#include "tunnel/tunnel.h"

namespace zorvan::cmd {

namespace {

// Put before both a failed read and a failed decode, so the desktop side sees one message for
// unusable input with the cause after it.
constexpr char kBadInput[] = "stdin must start with the /connect response as JSON";

// A connect description is a few hundred bytes; input that has not finished
// its first value within this many is refused.
constexpr size_t kMaxValueBytes = size_t{1} << 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// strchr also matches the terminating NUL of its list, so a zero byte ends a scalar as well.
bool endsScalar(char c) { return isSpace(c) || std::strchr(",:[]{}\"", c) != nullptr; }

// One write of the whole text, retried only for what a pipe did not take.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write took nothing, so the same text is tried again. Any other failure gives
    // up silently: the function has no result, and callers go on as if the text had been written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// The object is put together by hand, but each caller-supplied string goes through AppendString,
// which quotes and escapes it. A line feed inside an error therefore becomes \n in the text, and
// the one real line feed is the end of the answer.
std::string encodeTunnelAnswer(const TunnelAnswer& a) {
  std::string out = "{\"ready\":";
  out += a.ready ? "true" : "false";
  if (a.ready) {
    out += ",\"ssh\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(a.port) + ",\"user\":";
    api::json::AppendString(out, a.user);
    // Optional members are left out rather than sent empty or false, so a reader must take a
    // missing identities_only as false.
    if (!a.identity.empty()) {
      out += ",\"identity\":";
      api::json::AppendString(out, a.identity);
    }
    if (a.identities_only) out += ",\"identities_only\":true";
    out += "}";
  } else if (!a.error.empty()) {
    out += ",\"error\":";
    api::json::AppendString(out, a.error);
  }
  out += "}\n";
  return out;
}

// Looks only for the end of the value and does not check its grammar: either closing bracket
// lowers the depth, so "[1}" comes back as complete and is left for the decoder to refuse. All
// scan state lives outside the read loop, so a value may be split between reads at any byte, even
// inside an escape.
base::Result<std::string> readJSONValue(const base::Context& ctx, int fd, std::string& rest) {
  enum class State { kStart, kContainer, kString, kScalar };
  State state = State::kStart;
  std::string buf;
  size_t i = 0, start = 0;
  int depth = 0;
  bool in_string = false, escaped = false;
  char chunk[4096];
  for (;;) {
    // i is not reset after a read, so each byte is examined once however small the pieces are.
    for (; i < buf.size(); ++i) {
      const char c = buf[i];
      switch (state) {
        case State::kStart:
          if (isSpace(c)) continue;
          start = i;
          if (c == '{' || c == '[') {
            state = State::kContainer;
            depth = 1;
          } else if (c == '"') {
            state = State::kString;
            in_string = true;
          } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
            state = State::kScalar;
          } else {
            // Nothing can start with it: the parser names the character.
            auto v = api::json::Parse(std::string_view(buf).substr(start, 1));
            return base::Fail(v ? base::Error("invalid character looking for beginning of value")
                                : std::move(v).error());
          }
          continue;
        case State::kContainer:
        case State::kString:
          if (in_string) {
            // Only the one byte after a backslash is skipped. In "a\\" the second backslash clears
            // the flag, so the quote after it does end the string; in "a\"" it does not.
            if (escaped) {
              escaped = false;
            } else if (c == '\\') {
              escaped = true;
            } else if (c == '"') {
              in_string = false;
              if (state == State::kString) {
                rest = buf.substr(i + 1);
                return buf.substr(start, i + 1 - start);
              }
            }
            continue;
          }
          if (c == '"') {
            in_string = true;
          } else if (c == '{' || c == '[') {
            ++depth;
          } else if ((c == '}' || c == ']') && --depth == 0) {
            // The closing bracket belongs to the value. With " {} x", start is 1 and i is 2,
            // giving "{}" and leaving " x" in rest.
            rest = buf.substr(i + 1);
            return buf.substr(start, i + 1 - start);
          }
          continue;
        case State::kScalar:
          if (endsScalar(c)) {
            // Here the byte at i is not part of the value and stays in rest: " 12 " ends at i = 3
            // and yields "12" and " ".
            rest = buf.substr(i);
            return buf.substr(start, i - start);
          }
          continue;
      }
    }
    // Tested after the scan, so a value whose last byte is the 1 MiB-th has already been returned.
    if (buf.size() >= kMaxValueBytes) return base::Fail("more than 1 MiB before the value ended");
    // Waiting first lets the end of ctx interrupt a silent input. A false result is taken to mean
    // that ctx has ended, so Err must then hold an error.
    if (!base::WaitReadable(ctx, fd)) return base::Fail(*ctx.Err());
    // The check above leaves room for at least one byte, so the size asked for is never zero and n
    // == 0 can only mean the end of input.
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kMaxValueBytes - buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("read /dev/stdin: ") + std::strerror(errno));
    if (n == 0) {
      if (state == State::kStart) return base::Fail("EOF");
      if (state == State::kScalar) {
        rest.clear();
        return buf.substr(start);
      }
      return base::Fail("unexpected EOF");
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Goes from the cheapest checks to the lasting effects: parse, check the description, read the
// keys, bring the tunnel up, wait for the far end, listen, answer. Each failure leaves through
// fail, so exactly one answer is attempted on either path.
base::Status runTunnel(const base::Context& ctx, int in, int out, const KeyReader& key,
                       const IdentityFinder& identity, std::chrono::steady_clock::duration wait,
                       std::FILE* engine_log) {
  // What the clean-ups close outlives them.
  std::unique_ptr<tunnel::Tunnel> tun;
  std::unique_ptr<tunnel::Listener> ln;
  Cleanups cleanups;
  // Every failure: the answer line first, then the clean-ups, then the error
  // for the entry to print.
  auto fail = [&](base::Error e) -> base::Status {
    TunnelAnswer a;
    a.error = e.message();
    writeAll(out, encodeTunnelAnswer(a));
    cleanups.Run();
    return base::Fail(std::move(e));
  };

  std::string rest;
  auto text = readJSONValue(ctx, in, rest);
  if (!text) return fail(base::Error::Wrapf(kBadInput, std::move(text).error()));
  api::Connect c;
  if (auto st = api::json::Decode(*text, c); !st) return fail(base::Error::Wrapf(kBadInput, std::move(st).error()));

  // Readiness comes first because a response that is not ready may lack the other parts. The input
  // "null" also stops here, as it leaves Ready false.
  if (!c.Ready) return fail(notReady(c));
  if (!c.Tunnel) return fail(base::Error(kNoTunnel));
  if (!c.SSH) return fail(base::Error(kNoSSHEndpoint));
  // Must stay ahead of key() and identity(), so that a description with bad values is refused
  // without reading any key.
  if (auto st = checkTunnelValues(c); !st) return fail(std::move(st).error());

  auto private_key = key();
  if (!private_key) return fail(std::move(private_key).error());
  auto id = identity();
  if (!id) return fail(std::move(id).error());

  const api::Tunnel& t = *c.Tunnel;
  auto up = tunnel::Up(*private_key, t.RenterAddress, t.ServerPublicKey, t.Endpoint, t.AllowedIPs,
                       t.KeepaliveSeconds, engine_log);
  if (!up) return fail(std::move(up).error());
  tun = std::move(*up);
  // The lambda refers to the pointer tun, not to the tunnel, so tun must keep its value until the
  // clean-ups have run.
  cleanups.Add([&tun] { tun->Close(); });

  const std::string target = sshTarget(*c.SSH);
  if (auto st = tun->WaitReady(ctx, target, wait); !st) {
    return fail(base::Error::Wrapf(kNoAnswer, std::move(st).error()));
  }
  auto forward = tun->Forward(ctx, target);
  if (!forward) return fail(std::move(forward).error());
  ln = std::move(*forward);
  cleanups.Add([&ln] { (void)ln->Close(); });

  TunnelAnswer a;
  a.ready = true;
  a.port = ln->Port();
  a.user = c.SSH->User;
  a.identity = id->path;
  a.identities_only = id->identities_only;
  // Sent only once the target has answered and the listener exists, because the port comes from
  // the listener and the reader may connect as soon as it sees the line.
  writeAll(out, encodeTunnelAnswer(a));

  // Serve until the input ends (what was read beyond the description is
  // already discarded) or a signal ends the context.
  char chunk[4096];
  // End of input, a read error and the end of ctx all leave this loop the same way and count as a
  // normal finish.
  while (base::WaitReadable(ctx, in)) {
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  cleanups.Run();
  return {};
}

Status cmdTunnel(const Context& ctx, const Words&) {
  // runTunnel writes to the descriptor directly, past stdio's buffer; text still buffered in
  // stdout would otherwise appear after the answer line.
  std::fflush(stdout);
  return runTunnel(ctx, STDIN_FILENO, STDOUT_FILENO, sshkey::loadPrivateKey, sshkey::sshIdentity, readyWait(),
                   stderr);
}

}  // namespace zorvan::cmd
