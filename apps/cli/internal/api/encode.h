// Encoding of request bodies (and of any record) as compact JSON.
//
// A record's members go out in the order of its Fields(); a member flagged
// kOmitEmpty is left out when it holds empty text, zero, false, an empty list,
// an absent optional value or an empty raw value; an absent optional value or
// an empty list in any other member is written as null. A free object's
// members go out in ascending byte order of their keys. Texts are escaped by
// AppendString (json.h): "<", ">", "&", U+2028 and U+2029 as \u escapes and
// invalid UTF-8 replaced, never refused. The only failure is a number that
// JSON cannot hold (NaN or an infinity) or a raw value that is not JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/decode.h"
#include "api/json.h"
#include "base/error.h"

namespace zorvan::api::json {

class Encoder {
 public:
  base::Status Put(std::nullptr_t);
  base::Status Put(std::string_view s);
  base::Status Put(const std::string& s) { return Put(std::string_view(s)); }
  base::Status Put(const char* s) { return Put(std::string_view(s)); }
  base::Status Put(std::int64_t n);
  base::Status Put(int n) { return Put(static_cast<std::int64_t>(n)); }
  base::Status Put(bool b);
  base::Status Put(double d);
  base::Status Put(const Raw& r);
  base::Status Put(const Object& o);
  base::Status Put(const std::map<std::string, std::string>& m);

  template <class T>
  base::Status Put(const std::optional<T>& v) {
    if (!v) return Put(nullptr);
    return Put(*v);
  }

  template <class T>
  base::Status Put(const std::vector<T>& v) {
    if (v.empty()) return Put(nullptr);
    out_ += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      if (auto st = Put(v[i]); !st) return st;
    }
    out_ += ']';
    return {};
  }

  template <Record T>
  base::Status Put(const T& r) {
    Members m{this, true, {}};
    out_ += '{';
    const_cast<T&>(r).Fields(m);
    out_ += '}';
    return m.status;
  }

  std::string& out() { return out_; }

 private:
  static bool Empty(std::string_view s) { return s.empty(); }
  static bool Empty(const std::string& s) { return s.empty(); }
  static bool Empty(std::int64_t n) { return n == 0; }
  static bool Empty(int n) { return n == 0; }
  static bool Empty(bool b) { return !b; }
  static bool Empty(double d) { return d == 0; }
  static bool Empty(const Raw& r) { return r.text.empty(); }
  static bool Empty(const Object& o) { return o.is_null() || o.empty(); }
  static bool Empty(const std::map<std::string, std::string>& m) { return m.empty(); }
  template <class T>
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  template <class T>
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  template <Record T>
  static bool Empty(const T&) { return false; }

  struct Members {
    Encoder* e;
    bool first;
    base::Status status;
    template <class F>
    void operator()(std::string_view name, const F& field, unsigned flags = 0) {
      if (!status) return;
      if ((flags & kOmitEmpty) && Empty(field)) return;
      if (!first) e->out_ += ',';
      first = false;
      AppendString(e->out_, name);
      e->out_ += ':';
      status = e->Put(field);
    }
  };

  std::string out_;
};

// Compact JSON text of `v`.
template <class T>
base::Result<std::string> Encode(const T& v) {
  Encoder e;
  if (auto st = e.Put(v); !st) return std::unexpected(std::move(st).error());
  return std::move(e.out());
}

// `compact` (valid compact JSON, as Encode gives it) laid out with one member
// or element per line, each level indented by `indent`, ": " after keys; empty
// objects and lists stay "{}" and "[]". No final line feed.
std::string Indent(std::string_view compact, std::string_view indent);

// Indented JSON text of `v`.
template <class T>
base::Result<std::string> EncodeIndent(const T& v, std::string_view indent) {
  auto s = Encode(v);
  if (!s) return s;
  return Indent(*s, indent);
}

}  // namespace zorvan::api::json
