// Errors as values: every failure travels back to its caller as an Error.
//
// An Error has the text the user sees and, when it wraps another error (the
// "%w" of a message), that cause. A typed payload (api::Error, the reach
// error, cancellation) lets callers test what kind of failure it was anywhere
// along the chain with As<T>() / Is<T>().
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zorvan::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose text is `message` and whose cause is `cause`. The caller
  // writes the cause's text into `message` itself, as "%w" does.
  static Error Wrap(std::string message, Error cause);
  // "prefix: <cause text>", with the cause kept.
  static Error Wrapf(std::string_view prefix, Error cause);

  // An error carrying a typed value that callers can find with As<T>().
  template <class T>
  static Error Typed(T value, std::string message) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<std::any>(std::move(value));
    return e;
  }
  template <class T>
  static Error TypedWrap(T value, std::string message, Error cause) {
    Error e = Typed(std::move(value), std::move(message));
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The first payload of type T in this error or any of its causes.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->payload_) {
        if (const T* v = std::any_cast<T>(e->payload_.get())) return v;
      }
    }
    return nullptr;
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> payload_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace zorvan::base

// TRY(expr): evaluates a Result or Status; on failure returns its error from
// the enclosing function, otherwise yields the value (void for a Status).
#define ZORVAN_TRY_CAT2(a, b) a##b
#define ZORVAN_TRY_CAT(a, b) ZORVAN_TRY_CAT2(a, b)
#define TRY(...)                                                              \
  ({                                                                          \
    auto&& ZORVAN_TRY_CAT(_try_, __LINE__) = (__VA_ARGS__);                   \
    if (!ZORVAN_TRY_CAT(_try_, __LINE__))                                     \
      return std::unexpected(std::move(ZORVAN_TRY_CAT(_try_, __LINE__)).error()); \
    std::move(ZORVAN_TRY_CAT(_try_, __LINE__)).value();                       \
  })
