// The JSON value tree that answers are parsed into before they are decoded
// into records (decode.h), and the field kinds that records are made of.
//
// Our own parser keeps the exact text of every value, which raw-JSON fields
// need, and follows the lenient rules of the control-plane client: strings
// with invalid UTF-8 are repaired (each bad byte becomes U+FFFD) rather than
// refused. Nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zorvan::api::json {

// A free JSON object (map from text to any JSON value). Decoded numbers are
// double-precision floating point; encoded keys go out in ascending byte
// order.
using Object = nlohmann::json;

// A raw-JSON field: the value's exact text as it stood in the answer; empty
// when the member was absent.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// Field flags for Fields(): the member is left out of an encoding when it is
// empty (empty text, zero, false, empty list, absent optional, empty raw).
inline constexpr unsigned kOmitEmpty = 1;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  std::string_view raw;  // the value's exact text inside the parsed input
  bool boolean = false;
  std::string text;  // String: the unescaped text
  std::vector<Value> items;  // Array
  std::vector<Member> members;  // Object, in order
};

// One member of an object. (A struct rather than std::pair, whose member of
// the still incomplete type Value not every standard library accepts.)
struct Member {
  std::string key;
  Value value;
};

// Parses `input` as exactly one JSON value, optionally surrounded by white
// space. The returned tree points into `input` (Value::raw), which must
// outlive it.
base::Result<Value> Parse(std::string_view input);

// Go-style name of a value's kind for error texts ("string", "number 1.5",
// "bool", "array", "object").
std::string KindName(const Value& v);

// Appends `s` as a JSON string literal: '"' and '\' escaped, control
// characters as \n \r \t \b \f or \u00XX, "<", ">" and "&" as \u003c \u003e
// \u0026, U+2028 and U+2029 as \u2028 \u2029, and every byte of invalid
// UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);

// A float64 written the way the program's encoder writes numbers: shortest
// round-trip text, exponent form below 1e-6 and from 1e21. Fails for NaN and
// infinities.
base::Status AppendDouble(std::string& out, double d);

}  // namespace zorvan::api::json
