/*
 * Reads JSON text into a tree of values, moves those values into C++ fields, and writes fields
 * back out as JSON text. Parse checks the whole input before it returns a tree, so the Decoder
 * overloads start from well-formed values and have just kinds and ranges to check. The tree's raw
 * slices view the input, and numbers are converted from them during decoding, so the input must
 * stay alive until then. The Encoder overloads append to one shared buffer, out_, which can hold
 * partial text after a failure. Decoder's path_ carries the keys being read, for error texts.
 */
#include "api/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "api/decode.h"
#include "api/encode.h"
#include "base/utf8.h"

namespace zorvan::api::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int kMaxDepth = 1000;  // far beyond any answer; keeps the recursion small

constexpr char32_t kReplacement = base::kRuneError;

// Shows one byte for an error text, with a quote, control byte or byte from 0x7F up escaped: 0xC3
// becomes '\xc3'. The unsigned copy keeps the shift from giving a negative index into kHex where
// char is signed.
std::string QuoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
  }
  std::string s = "'\\x";
  s += kHex[u >> 4];
  s += kHex[u & 0xF];
  s += '\'';
  return s;
}

// A recursive-descent parser over one cursor, pos_. A method that returns false has set err_, and
// its callers return at once, so pos_ still stands where the failure was found and the first
// message is the one reported.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  base::Result<Value> Run() {
    Value v;
    SkipSpace();
    if (!ParseValue(v, 0)) return std::unexpected(base::Error(err_));
    SkipSpace();
    // One value must fill the input, so anything but white space after it is an error: `{} x`
    // fails at the x.
    if (pos_ < in_.size()) {
      return std::unexpected(
          base::Error("invalid character " + QuoteChar(in_[pos_]) + " after top-level value"));
    }
    return v;
  }

 private:
  // Keeps the first message, which is the one nearest the cause, and returns false so that a
  // caller can fail in a single return statement.
  bool Fail(std::string what) {
    if (err_.empty()) err_ = std::move(what);
    return false;
  }
  bool End() { return Fail("unexpected end of JSON input"); }
  bool Bad(std::string_view context) {
    // Input that ends early is reported as truncated whatever was expected there. The test also
    // keeps in_[pos_] within bounds.
    if (pos_ >= in_.size()) return End();
    return Fail("invalid character " + QuoteChar(in_[pos_]) + " " + std::string(context));
  }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Expects white space to be skipped already. `depth` counts the containers around this value, so
  // in `[[1]]` the outer array is parsed at depth 1 and the inner one at depth 2.
  bool ParseValue(Value& v, int depth) {
    if (pos_ >= in_.size()) return End();
    std::size_t start = pos_;
    bool ok = false;
    switch (in_[pos_]) {
      case '{': ok = ParseObject(v, depth + 1); break;
      case '[': ok = ParseArray(v, depth + 1); break;
      case '"':
        v.kind = Kind::String;
        ok = ParseString(v.text);
        break;
      case 't': ok = ParseLiteral("true", v, Kind::Bool, true); break;
      case 'f': ok = ParseLiteral("false", v, Kind::Bool, false); break;
      case 'n': ok = ParseLiteral("null", v, Kind::Null, false); break;
      default:
        if (in_[pos_] == '-' || (in_[pos_] >= '0' && in_[pos_] <= '9')) {
          v.kind = Kind::Number;
          ok = ParseNumber();
        } else {
          return Bad("looking for beginning of value");
        }
    }
    // The slice runs from the value's first byte to just past its last. White space inside a
    // container is therefore kept, while white space around the value is not.
    if (ok) v.raw = in_.substr(start, pos_ - start);
    return ok;
  }

  // Compares byte by byte so that the error can name the exact spot: `tru` at the end of input is
  // truncated, while `tru}` reports '}' and that 'e' was expected.
  bool ParseLiteral(std::string_view word, Value& v, Kind kind, bool b) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= in_.size()) return End();
      if (in_[pos_] != word[i]) {
        return Bad("in literal " + std::string(word) + " (expecting " + QuoteChar(word[i]) + ")");
      }
      ++pos_;
    }
    v.kind = kind;
    v.boolean = b;
    return true;
  }

  bool Digit() const { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; }

  // Checks the grammar without computing a value; the digits stay in Value::raw and are converted
  // when the target type is known. The caller has made sure that pos_ is at '-' or a digit.
  bool ParseNumber() {
    if (in_[pos_] == '-') {
      ++pos_;
      if (pos_ >= in_.size()) return End();
      if (!Digit()) return Bad("in numeric literal");
    }
    // A leading zero ends the integer part. For `01` this reads 0 and leaves the 1, which the
    // caller then rejects as an unexpected character.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (Digit()) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ >= in_.size()) return End();
      if (!Digit()) return Bad("after decimal point in numeric literal");
      while (Digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      // The sign is optional but a digit must follow, so `1e` at the end of input is truncated and
      // `1e+}` is a bad exponent.
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size()) return End();
      if (!Digit()) return Bad("in exponent of numeric literal");
      while (Digit()) ++pos_;
    }
    return true;
  }

  int Hex4() {
    int r = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) {
        End();
        return -1;
      }
      char c = in_[pos_];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else {
        Bad("in \\u hexadecimal character escape");
        return -1;
      }
      r = r * 16 + d;
      ++pos_;
    }
    return r;
  }

  // Appends the unescaped text to `out`. Starts on the opening quote and, on success, leaves pos_
  // just past the closing one. On failure `out` may hold the part read so far.
  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= in_.size()) return End();
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // A control character must be escaped inside a string, so a bare tab or line feed fails
      // here.
      if (c < 0x20) return Bad("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) return End();
        char e = in_[pos_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            // Steps over the 'u' because Hex4 starts at the first digit. Hex4 also moves past the
            // last digit, so the branches below use `continue`; falling through to the shared
            // ++pos_ would lose a character.
            ++pos_;
            int r = Hex4();
            if (r < 0) return false;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs with an escaped low surrogate that
              // follows at once; alone it is U+FFFD.
              if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
                std::size_t save = pos_;
                pos_ += 2;
                int r2 = Hex4();
                if (r2 < 0) return false;
                if (r2 >= 0xDC00 && r2 < 0xE000) {
                  base::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                  continue;
                }
                pos_ = save;
              }
              base::AppendRune(out, kReplacement);
              continue;
            }
            // A low surrogate that reaches this line had no high one before it, and a surrogate
            // has no valid UTF-8 form.
            if (r >= 0xDC00 && r < 0xE000) r = kReplacement;
            base::AppendRune(out, static_cast<char32_t>(r));
            continue;
          }
          default:
            return Bad("in string escape code");
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // Beyond ASCII, valid sequences are copied byte for byte and invalid ones replaced, so the
      // unescaped text is valid UTF-8. The loop moves on by r.size, which must be above zero for
      // it to end.
      base::Rune r = base::DecodeRune(in_, pos_);
      if (!r.valid) {
        base::AppendRune(out, kReplacement);
      } else {
        out.append(in_.substr(pos_, r.size));
      }
      pos_ += r.size;
    }
  }

  bool ParseArray(Value& v, int depth) {
    // Checked before going deeper, so 1000 nested containers parse and the next one fails instead
    // of using more stack.
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    v.kind = Kind::Array;
    ++pos_;
    SkipSpace();
    // The empty array is settled before the loop. Inside the loop a value must follow each comma,
    // which is why `[1,]` fails on the ']'.
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      // The element is parsed in place. The reference from back() stays valid because nested calls
      // grow the element's own lists and not this one.
      v.items.emplace_back();
      if (!ParseValue(v.items.back(), depth)) return false;
      SkipSpace();
      if (pos_ >= in_.size()) return End();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Bad("after array element");
    }
  }

  // Keeps members in input order, duplicates included; which one wins is decided when the tree is
  // decoded. As with arrays, a comma must be followed by another member, so `{"a":1,}` fails.
  bool ParseObject(Value& v, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    v.kind = Kind::Object;
    ++pos_;
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= in_.size()) return End();
      if (in_[pos_] != '"') return Bad("looking for beginning of object key string");
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (pos_ >= in_.size()) return End();
      if (in_[pos_] != ':') return Bad("after object key");
      ++pos_;
      SkipSpace();
      v.members.push_back(Member{std::move(key), Value{}});
      if (!ParseValue(v.members.back().value, depth)) return false;
      SkipSpace();
      if (pos_ >= in_.size()) return End();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Bad("after object key:value pair");
    }
  }

  // Not owned: the slices in the finished tree point into the same memory.
  std::string_view in_;
  std::size_t pos_ = 0;
  // Empty means no failure so far; Fail relies on this to keep the first message.
  std::string err_;
};

// Meant for text that ParseNumber has accepted, where the absence of a point and an exponent
// leaves just an integer. `1e2` is refused although its value is whole.
bool IsIntegerLiteral(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

// A parsed value as a free JSON value, numbers as double; the first number
// that a double cannot hold is left in `bad`.
Object ToObject(const Value& v, const Value*& bad) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    case Kind::Number: {
      // The slice is not null-terminated and strtod needs that, hence the copy. A number too
      // large, such as 1e999, comes back as infinity.
      double d = std::strtod(std::string(v.raw).c_str(), nullptr);
      // Keeps the first such number for the error text. The conversion still runs to the end, so
      // the caller must test `bad` before it relies on the result.
      if (std::isinf(d) && !bad) bad = &v;
      return d;
    }
    case Kind::String: return v.text;
    case Kind::Array: {
      Object a = Object::array();
      for (const Value& item : v.items) a.push_back(ToObject(item, bad));
      return a;
    }
    case Kind::Object: {
      Object o = Object::object();
      // Assignment by key makes the last of several equal keys win.
      for (const auto& [k, m] : v.members) o[k] = ToObject(m, bad);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

base::Result<Value> Parse(std::string_view input) { return Parser(input).Run(); }

std::string KindName(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    // The number's own text goes into the name, so an error can show `number 1.5` and tell why an
    // integer field refused it.
    case Kind::Number: return "number " + std::string(v.raw);
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Walks ASCII byte by byte and everything else by whole code point, so a multi-byte character is
// not split.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += "\\u202";
      out += kHex[r.value & 0xF];
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

base::Status AppendDouble(std::string& out, double d) {
  // JSON has no form for NaN or infinity. This returns before `out` is touched.
  if (std::isnan(d) || std::isinf(d)) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return base::Fail("json: unsupported value: " + std::string(buf, r.ptr));
  }
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 yet must be written as 0. The bounds put 0.000001 in
  // plain form and 1e21 in exponent form, which also keeps plain text short enough for the buffer.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 -> e-7, as short as the exponent allows.
    std::size_t n = s.size();
    // to_chars writes at least two exponent digits, so 1e-07 loses its zero while 1e-10 stays.
    // Positive exponents start at 21 here and have no zero to drop.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
  return {};
}

// Decoder.

namespace detail {
// Folds just A to Z and compares other bytes exactly, so the result does not depend on the locale.
// Different lengths are never equal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace detail

// Joins path_ with dots, giving texts such as `cannot unmarshal string into field
// idle_stop_minutes of type int64`. It reads path_ as it stands, so it must run before the key of
// the failing value is popped.
base::Status Decoder::TypeError(const Value& v, std::string_view type) const {
  std::string field;
  for (const auto& p : path_) {
    if (!field.empty()) field += '.';
    field += p;
  }
  std::string msg = "json: cannot unmarshal " + KindName(v) + " into ";
  if (field.empty()) msg += "a value";
  else msg += "field " + field;
  msg += " of type ";
  msg += type;
  return base::Fail(std::move(msg));
}

base::Status Decoder::Into(const Value& v, std::string& out) {
  // Null is accepted and leaves the field as it was, so a value set before decoding survives. The
  // integer, bool and double overloads do the same.
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::String) return TypeError(v, "string");
  out = v.text;
  return {};
}

base::Status Decoder::Into(const Value& v, std::int64_t& out) {
  if (v.kind == Kind::Null) return {};
  // Refuses fractions and exponents instead of rounding, so neither 1.5 nor 1e2 becomes an
  // integer.
  if (v.kind != Kind::Number || !IsIntegerLiteral(v.raw)) return TypeError(v, "int64");
  std::int64_t n = 0;
  auto r = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), n);
  // Out-of-range input, such as 9223372036854775808, fails here. The result goes to a local first,
  // so `out` is unchanged on failure.
  if (r.ec != std::errc() || r.ptr != v.raw.data() + v.raw.size()) return TypeError(v, "int64");
  out = n;
  return {};
}

base::Status Decoder::Into(const Value& v, bool& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Bool) return TypeError(v, "bool");
  out = v.boolean;
  return {};
}

base::Status Decoder::Into(const Value& v, double& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Number) return TypeError(v, "float64");
  double d = 0;
  auto r = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), d);
  if (r.ec != std::errc()) return TypeError(v, "float64");
  out = d;
  return {};
}

// Copies the text so that the field can outlive the input. Null is stored as the text `null`,
// which keeps it apart from an absent member, whose text stays empty.
base::Status Decoder::Into(const Value& v, Raw& out) {
  out.text = std::string(v.raw);
  return {};
}

base::Status Decoder::Into(const Value& v, Object& out) {
  if (v.kind == Kind::Null) {
    out = Object::object();
    return {};
  }
  if (v.kind != Kind::Object) return TypeError(v, "object");
  // A value that is not an object is replaced first, so that even `{}` leaves an object behind. An
  // existing object is kept, and the new members are merged into it.
  if (!out.is_object()) out = Object::object();
  const Value* bad = nullptr;
  for (const auto& [k, m] : v.members) out[k] = ToObject(m, bad);
  // By now `out` already holds the converted members, infinity among them, so a caller must not
  // use it after this error.
  if (bad) return TypeError(*bad, "float64");
  return {};
}

base::Status Decoder::Into(const Value& v, std::map<std::string, std::string>& out) {
  if (v.kind == Kind::Null) {
    out.clear();
    return {};
  }
  if (v.kind != Kind::Object) return TypeError(v, "map of strings");
  for (const auto& [k, m] : v.members) {
    // Puts the key on the path while its value is read, so an error names it, as in by_kind.topup.
    // The pop comes before the status test so that path_ is balanced on failure too.
    path_.push_back(k);
    // Creates an empty text for a new key. A null value leaves the slot alone, so a new key maps
    // to "" and an existing one keeps its old text.
    std::string& slot = out[k];
    auto st = Into(m, slot);
    path_.pop_back();
    if (!st) return st;
  }
  return {};
}

// Encoder.

base::Status Encoder::Put(std::nullptr_t) {
  out_ += "null";
  return {};
}

base::Status Encoder::Put(std::string_view s) {
  AppendString(out_, s);
  return {};
}

base::Status Encoder::Put(std::int64_t n) {
  out_ += std::to_string(n);
  return {};
}

base::Status Encoder::Put(bool b) {
  out_ += b ? "true" : "false";
  return {};
}

base::Status Encoder::Put(double d) { return AppendDouble(out_, d); }

base::Status Encoder::Put(const Raw& r) {
  if (r.text.empty()) return Put(nullptr);
  // The text is checked before anything is written, so a bad raw value adds nothing to out_. The
  // copy loop below also depends on this check.
  auto v = Parse(r.text);
  if (!v) {
    return base::Fail("json: error calling MarshalJSON for raw value: " + v.error().message());
  }
  // Written compact: the value's text without white space outside strings.
  bool in_string = false;
  for (std::size_t i = 0; i < r.text.size(); ++i) {
    char c = r.text[i];
    if (in_string) {
      out_ += c;
      if (c == '\\') {
        // Copies the escaped character along with its backslash, so `\"` does not end the string.
        // The index stays in range because Parse has proved that something follows each backslash.
        out_ += r.text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out_ += c;
  }
  return {};
}

base::Status Encoder::Put(const Object& o) {
  switch (o.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Put(nullptr);
    case nlohmann::json::value_t::boolean:
      return Put(o.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Put(o.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Written directly because values above the int64 maximum would not fit the integer
      // overload.
      out_ += std::to_string(o.get<std::uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      return Put(o.get<double>());
    case nlohmann::json::value_t::string:
      // The explicit view picks the text overload; a std::string could also convert to Object.
      return Put(std::string_view(o.get_ref<const std::string&>()));
    case nlohmann::json::value_t::binary:
      return base::Fail("json: unsupported type: binary");
    case nlohmann::json::value_t::array: {
      out_ += '[';
      bool first = true;
      for (const auto& item : o) {
        if (!first) out_ += ',';
        first = false;
        if (auto st = Put(item); !st) return st;
      }
      out_ += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      std::vector<const std::string*> keys;
      for (const auto& [k, _] : o.items()) keys.push_back(&k);
      // Sorts by byte value, whatever order the container gives: "B" (0x42) comes before "a"
      // (0x61).
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
        return std::string_view(*a) < std::string_view(*b);
      });
      out_ += '{';
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out_ += ',';
        first = false;
        AppendString(out_, *k);
        out_ += ':';
        if (auto st = Put(o.at(*k)); !st) return st;
      }
      out_ += '}';
      return {};
    }
  }
  return Put(nullptr);
}

// std::map iterates in ascending key order, so the keys go out in the same byte order as those of
// a free object.
base::Status Encoder::Put(const std::map<std::string, std::string>& m) {
  out_ += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out_ += ',';
    first = false;
    AppendString(out_, k);
    out_ += ':';
    AppendString(out_, v);
  }
  out_ += '}';
  return {};
}

// Adds line breaks and indentation by following brackets and quotes, without parsing. It expects
// compact JSON: white space already outside strings would be copied and added to.
std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  // Reads `depth` at the time of the call, so the order of changing depth and calling this decides
  // the indentation.
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      // Takes the escaped character too, so that an escaped quote does not end the string and
      // expose its brackets and commas to the switch below.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty container stays on one line. Its closing bracket is consumed here, so depth
        // does not change.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zorvan::api::json
