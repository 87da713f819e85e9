// Fuzzes the decoding of a native call's named arguments as the page sends
// them: the input is the arguments' JSON text (the first byte says whether
// the page sent raw bytes instead), read by every decoder the commands use.
#include <cstdint>
#include <string>
#include <string_view>

#include "args.h"

namespace desktop = zorvan::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  desktop::Call call;
  call.command = "terminal_open";
  call.raw_body = data[0] & 1;
  call.args = desktop::Json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                                   nullptr, false);
  for (std::string_view key : {"instanceId", "data", "service", "value", "cols", "rows", "connect", "onEvent"}) {
    if (auto text = desktop::ArgText(call, key)) {
      if (!call.args.at(key).is_string() || call.args.at(key).get<std::string>() != *text) __builtin_trap();
    }
    if (auto n = desktop::ArgU16(call, key)) {
      if (call.args.at(key).get<int64_t>() != *n) __builtin_trap();
    }
    if (auto any = desktop::ArgAny(call, key)) {
      if (*any != call.args.at(key)) __builtin_trap();
    }
    if (auto ref = desktop::ArgChannelRef(call, key); ref && ref->id) {
      std::string_view digits = ref->text;
      if (!digits.starts_with(desktop::kChannelPrefix)) __builtin_trap();
      digits.remove_prefix(sizeof desktop::kChannelPrefix - 1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) __builtin_trap();
    } else if (!ref && !call.raw_body && call.args.is_object() && call.args.contains(key) &&
               call.args.at(key).is_string()) {
      __builtin_trap();  // a string is always a reference, named or not
    }
  }
  return 0;
}
