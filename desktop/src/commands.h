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
#include "args.h"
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

// The channel an argument names, among the calling page's channels (the
// other decoders are in args.h). Failures name the command and the key.
base::Result<Channel> ArgChannel(const Call& call, std::string_view key);

}  // namespace zorvan::desktop
