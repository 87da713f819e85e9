// Lenient decoding of JSON answers into records.
//
// A record is a plain struct with a member template
//
//   template <class V> void Fields(V& v) { v("id", ID); v("tags", Tags, json::kOmitEmpty); ... }
//
// that names each field's JSON key in declared order. Field kinds: std::string
// (text, money, time), std::int64_t (integer), bool (flag), double, json::Raw
// (raw JSON), json::Object (free object), std::map<std::string, std::string>
// (object of texts), std::optional<X>, std::vector<X> and nested records.
//
// Rules: the whole input must be one valid JSON value; object keys match a
// field by its key exactly, else without regard to ASCII letter case; keys that
// match no field are ignored; null leaves a plain field as it was, empties a
// list and makes an optional field absent; a value of the wrong kind (text for
// a number, a fraction or out-of-range number for an integer) fails the whole
// decoding. A destination may be half filled after a failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "base/error.h"

namespace zorvan::api::json {

namespace detail {
struct Probe {
  template <class F>
  void operator()(std::string_view, F&, unsigned = 0) {}
};
bool EqualFoldASCII(std::string_view a, std::string_view b);
}  // namespace detail

template <class T>
concept Record = requires(T& t, detail::Probe& p) { t.Fields(p); };

class Decoder {
 public:
  base::Status Into(const Value& v, std::string& out);
  base::Status Into(const Value& v, std::int64_t& out);
  base::Status Into(const Value& v, bool& out);
  base::Status Into(const Value& v, double& out);
  base::Status Into(const Value& v, Raw& out);
  base::Status Into(const Value& v, Object& out);
  base::Status Into(const Value& v, std::map<std::string, std::string>& out);

  template <class T>
  base::Status Into(const Value& v, std::optional<T>& out) {
    if (v.kind == Kind::Null) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Into(v, *out);
  }

  template <class T>
  base::Status Into(const Value& v, std::vector<T>& out) {
    if (v.kind == Kind::Null) {
      out.clear();
      return {};
    }
    if (v.kind != Kind::Array) return TypeError(v, "list");
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      out.emplace_back();
      if (auto st = Into(item, out.back()); !st) return st;
    }
    return {};
  }

  template <Record T>
  base::Status Into(const Value& v, T& out) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::Object) return TypeError(v, "record");
    for (const auto& [key, val] : v.members) {
      Matcher m{this, key, &val, true, false, {}};
      out.Fields(m);
      if (!m.found) {
        m.exact = false;
        out.Fields(m);
      }
      if (!m.status) return m.status;
    }
    return {};
  }

 private:
  struct Matcher {
    Decoder* d;
    std::string_view key;
    const Value* val;
    bool exact;
    bool found;
    base::Status status;
    template <class F>
    void operator()(std::string_view name, F& field, unsigned = 0) {
      if (found) return;
      if (exact ? name != key : !detail::EqualFoldASCII(name, key)) return;
      found = true;
      d->path_.emplace_back(name);
      status = d->Into(*val, field);
      d->path_.pop_back();
    }
  };

  base::Status TypeError(const Value& v, std::string_view type) const;

  std::vector<std::string> path_;
};

// Decodes `input` (one JSON value) into `out` by the rules above.
template <class T>
base::Status Decode(std::string_view input, T& out) {
  auto v = Parse(input);
  if (!v) return std::unexpected(std::move(v).error());
  Decoder d;
  return d.Into(*v, out);
}

}  // namespace zorvan::api::json
