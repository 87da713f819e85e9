/*
 * Decodes one named argument of a native call into a typed value or an error the page can read.
 * The public decoders get the raw JSON value through Member, which does the checks common to them,
 * and then test its kind. Nothing is converted between kinds: a number in a string is refused.
 */
#include "args.h"

#include <charconv>

namespace zorvan::desktop {
namespace {

// The returned pointer leads into call.args, so it is valid only while the call is alive and its
// arguments are unchanged.
base::Result<const Json*> Member(const Call& call, std::string_view key) {
  if (call.raw_body)
    return base::Fail(ArgError(call, key,
                               "command " + call.command +
                                   " expected named arguments, but the page sent raw bytes"));
  if (!call.args.is_object())
    return base::Fail(ArgError(call, key, "the arguments are not a JSON object"));
  auto it = call.args.find(key);
  if (it == call.args.end())
    return base::Fail(ArgError(
        call, key, "command " + call.command + " missing required key " + std::string(key)));
  return &*it;
}

std::string Kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "the number " + v.dump();
  }
}

}  // namespace

base::Error ArgError(const Call& call, std::string_view key, std::string_view why) {
  return base::Error("invalid args `" + std::string(key) + "` for command `" + call.command +
                     "`: " + std::string(why));
}

base::Result<std::string> ArgText(const Call& call, std::string_view key) {
  const Json* v = TRY(Member(call, key));
  if (!v->is_string())
    return base::Fail(ArgError(call, key, "expected a string, got " + Kind(*v)));
  return v->get<std::string>();
}

base::Result<uint16_t> ArgU16(const Call& call, std::string_view key) {
  const Json* v = TRY(Member(call, key));
  if (v->is_number_unsigned() && v->get<uint64_t>() <= 65535)
    return static_cast<uint16_t>(v->get<uint64_t>());
  // Covers numbers stored as signed; the branch above takes the unsigned ones. 80 passes, while
  // -1, 65536 and the floating-point 80.0 are refused.
  if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= 65535)
    return static_cast<uint16_t>(v->get<int64_t>());
  return base::Fail(
      ArgError(call, key, "expected an integer from 0 to 65535, got " + Kind(*v)));
}

base::Result<Json> ArgAny(const Call& call, std::string_view key) {
  return *TRY(Member(call, key));
}

base::Result<ChannelRef> ArgChannelRef(const Call& call, std::string_view key) {
  const Json* v = TRY(Member(call, key));
  if (!v->is_string())
    return base::Fail(ArgError(call, key, "expected a channel reference, got " + Kind(*v)));
  ChannelRef ref{v->get<std::string>(), std::nullopt};
  std::string_view rest = ref.text;
  if (rest.starts_with(kChannelPrefix)) {
    // sizeof counts the closing NUL, so 13 - 1 removes the 12 prefix characters.
    rest.remove_prefix(sizeof kChannelPrefix - 1);
    uint64_t id = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    // The digits must run to the end of the text: "__CHANNEL__:7" gives 7, while "__CHANNEL__:7x"
    // keeps its text but gets no id.
    if (!rest.empty() && ec == std::errc() && p == rest.data() + rest.size()) ref.id = id;
  }
  return ref;
}

}  // namespace zorvan::desktop
