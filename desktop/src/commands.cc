/*
 * Connects native command names to the functions that carry them out. CommandHandler finds the
 * name in kTable and runs the entry's wrapper, either directly or as a task. A wrapper decodes its
 * arguments with ARG, calls the matching function in native and passes the result to Answer, which
 * settles the page's promise. Wrappers take shared objects such as Tunnels and Terminals from the
 * App's managed state, so these must have been registered with the builder.
 */
#include "commands.h"

#include "app.h"
#include "args.h"
#include "native_commands.h"
#include "tasks.h"
#include "test_hooks.h"

namespace zorvan::desktop {
namespace {

// Answers the page from a command's result.
void Answer(const Reply& r, const base::Status& st) {
  // A command with nothing to return still has to settle the promise, so success resolves with
  // null.
  st ? r.Resolve(nullptr) : r.Reject(st.error().message());
}
void Answer(const Reply& r, const base::Result<Json>& res) {
  res ? r.Resolve(*res) : r.Reject(res.error().message());
}
// Keeps three outcomes apart: an error rejects, a missing value resolves with null, and a found
// value resolves with its text.
void Answer(const Reply& r, const base::Result<std::optional<std::string>>& res) {
  if (!res) return r.Reject(res.error().message());
  *res ? r.Resolve(Json(**res)) : r.Resolve(nullptr);
}

// A statement expression whose return leaves the calling wrapper, so it works only in a void
// function with a variable named call. Arguments are decoded in the order written: the first bad
// one rejects the call, and neither the later ones nor the command itself are reached.
#define ARG(decoder, key)                               \
  ({                                                    \
    auto _v = decoder(call, key);                       \
    if (!_v) {                                          \
      call.reply.Reject(_v.error().message());          \
      return;                                           \
    }                                                   \
    std::move(*_v);                                     \
  })

void OpenSite(App&, Call& call) {
  auto page = ARG(ArgText, "page");
  Answer(call.reply, native::OpenSite(page));
}
void SetSecret(App&, Call& call) {
  auto service = ARG(ArgText, "service");
  auto name = ARG(ArgText, "name");
  auto value = ARG(ArgText, "value");
  Answer(call.reply, native::SetSecret(service, name, value));
}
void GetSecret(App&, Call& call) {
  auto service = ARG(ArgText, "service");
  auto name = ARG(ArgText, "name");
  Answer(call.reply, native::GetSecret(service, name));
}
void RenterKeys(App& app, Call& call) { Answer(call.reply, native::RenterKeys(app)); }
void TunnelOpen(App& app, Call& call) {
  auto id = ARG(ArgText, "instanceId");
  auto connect = ARG(ArgAny, "connect");
  Answer(call.reply, native::TunnelOpen(app, app.State<Tunnels>(), id, connect));
}
void TunnelClose(App& app, Call& call) {
  auto id = ARG(ArgText, "instanceId");
  Answer(call.reply, native::TunnelClose(app.State<Tunnels>(), id));
}
void DeleteSecret(App&, Call& call) {
  auto service = ARG(ArgText, "service");
  auto name = ARG(ArgText, "name");
  Answer(call.reply, native::DeleteSecret(service, name));
}
void TerminalOpen(App& app, Call& call) {
  auto id = ARG(ArgText, "instanceId");
  auto cols = ARG(ArgU16, "cols");
  auto rows = ARG(ArgU16, "rows");
  auto channel = ARG(ArgChannel, "onEvent");
  Answer(call.reply, native::TerminalOpen(app.State<Tunnels>(), app.State<Terminals>(), id, cols,
                                          rows, std::move(channel)));
}
void TerminalWrite(App& app, Call& call) {
  auto id = ARG(ArgText, "instanceId");
  auto data = ARG(ArgText, "data");
  // The reply is handed over instead of going through Answer, so here the native function has the
  // task of settling the call.
  native::TerminalWrite(app.State<Terminals>(), id, std::move(data), call.reply);
}
void TerminalClose(App& app, Call& call) {
  auto id = ARG(ArgText, "instanceId");
  Answer(call.reply, native::TerminalClose(app.State<Terminals>(), id));
}
void TerminalResize(App& app, Call& call) {
  auto id = ARG(ArgText, "instanceId");
  auto cols = ARG(ArgU16, "cols");
  auto rows = ARG(ArgU16, "rows");
  Answer(call.reply, native::TerminalResize(app.State<Terminals>(), id, cols, rows));
}

using Fn = void (*)(App&, Call&);
// Where a command runs once its call is taken: to its end inside the
// handler, or as a task (a thread of its own) for the ones that wait on
// another program (a zorvan child, the opener, the secret store) and must
// never hold the main loop.
enum class Runs { kHandler, kTask };
struct Entry {
  std::string_view name;
  Fn fn;
  Runs runs;
};
// By name length, then in this order.
constexpr Entry kTable[] = {
    {"open_site", OpenSite, Runs::kTask},
    {"set_secret", SetSecret, Runs::kTask},
    {"get_secret", GetSecret, Runs::kTask},
    {"renter_keys", RenterKeys, Runs::kTask},
    {"tunnel_open", TunnelOpen, Runs::kTask},
    {"tunnel_close", TunnelClose, Runs::kHandler},
    {"delete_secret", DeleteSecret, Runs::kTask},
    {"terminal_open", TerminalOpen, Runs::kHandler},
    {"terminal_write", TerminalWrite, Runs::kHandler},
    {"terminal_close", TerminalClose, Runs::kHandler},
    {"terminal_resize", TerminalResize, Runs::kHandler},
};

// Compares whole names, case included, and returns a pointer into the static table, which stays
// valid for the life of the process.
const Entry* Find(std::string_view name) {
  for (const auto& e : kTable)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

std::vector<std::string> NativeCommandNames() {
  std::vector<std::string> out;
  for (const auto& e : kTable) out.emplace_back(e.name);
  return out;
}

bool IsNativeCommand(std::string_view name) { return Find(name) != nullptr; }

// Turns the page's reference into a channel through the call's own channel_for, so a number counts
// only if the calling page has that channel. Text without a usable number, a call without a lookup
// function and an unknown number end in the same error, which quotes the text as JSON.
base::Result<Channel> ArgChannel(const Call& call, std::string_view key) {
  const ChannelRef ref = TRY(ArgChannelRef(call, key));
  std::optional<Channel> ch;
  if (ref.id && call.channel_for) ch = call.channel_for(*ref.id);
  if (!ch)
    return base::Fail(
        ArgError(call, key, Json(ref.text).dump() + " is not a channel of the calling page"));
  TestHooksOnChannel(*ch);
  return *ch;
}

bool CommandHandler(App& app, Call call) {
  const Entry* e = Find(call.command);
  // False tells App::RunGranted that nobody served the call, and it then rejects it; nothing has
  // been answered yet at this point.
  if (e == nullptr) return false;
  if (e->runs == Runs::kHandler) {
    e->fn(app, call);
    return true;
  }
  // The task owns the call, because this function returns before the work is done. The App is held
  // only by reference and so must outlive the task. The lambda is mutable because the wrapper
  // takes the call as a non-const reference.
  SpawnTask([&app, fn = e->fn, call = std::move(call)]() mutable { fn(app, call); });
  return true;
}

}  // namespace zorvan::desktop
