// The two kinds of failure that the control-plane client makes, carried as
// typed payloads of base::Error so that callers can test for them anywhere
// along a chain of wrapping causes:
//
//   if (const api::Error* e = err.As<api::Error>(); e && e->Status == 403) ...
//   if (err.Is<api::reachError>()) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvan::api {

// An answer arrived with status 400 or more (made only by errorFrom).
struct Error {
  std::int64_t Status = 0;
  std::string Detail;  // the answer's `detail` member as text; empty when none

  // The text the user sees.
  std::string Message() const;
};

// A request that got no usable answer: no connection, time-out,
// cancellation, a refused redirect, a body that broke off. Its error text is
// "cannot reach <base>: <cause>", and the cause stays reachable as the
// wrapped error (Unwrap).
struct reachError {
  std::string base;
};

inline constexpr char kSignInText[] =
    "not signed in, or the API key is invalid — run `zorvan login`";
// A key with a control character in it (a line break copied along with it).
inline constexpr char kKeyHoldsControl[] =
    "the API key holds a control character; copy it again without the line break";
inline constexpr char kRollingOutText[] =
    "Zorvan's servers do not have this yet: it needs an update that is still rolling out";

// An Error for a failed answer: its status and the `detail` member of the
// body read as text (a string unescaped, null or missing as empty, any other
// value as its raw JSON text).
base::Error errorFrom(std::int64_t status, std::string_view body);

// A reachError for the client whose base URL is `base`, with `cause`.
base::Error makeReachError(std::string_view base, base::Error cause);

// The cause of a reachError (its wrapped error), or null when `err` is none.
const base::Error* Unwrap(const base::Error& err);

}  // namespace zorvan::api
