// The native-command handler: matches a call's name against the eleven
// native commands, decodes its named arguments in order, and runs the
// command (in the handler, as a task for the two slow ones, or on a thread of
// its own for the four that wait on another program).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "invoke.h"

namespace zorvan::desktop {

class App;

// The eleven names, in dispatch order: by length, then as the table lists them.
std::vector<std::string> NativeCommandNames();

// Handles a call; false (the call left unanswered) when no native command
// has that name, so that the caller rejects it with its own text.
bool CommandHandler(App& app, Call call);

// Whether `name` is one of the eleven, compared exactly.
bool IsNativeCommand(std::string_view name);

// Argument decoders: one named argument of a call, by kind. Failures name
// the command and the key.
base::Result<std::string> ArgText(const Call& call, std::string_view key);
base::Result<uint16_t> ArgU16(const Call& call, std::string_view key);
base::Result<Json> ArgAny(const Call& call, std::string_view key);
base::Result<Channel> ArgChannel(const Call& call, std::string_view key);

// The page's reference to a channel: "__CHANNEL__:" and its number.
inline constexpr char kChannelPrefix[] = "__CHANNEL__:";

}  // namespace zorvan::desktop
