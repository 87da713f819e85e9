/*
 * Attaches a cause to an error; the prefixed form copies the cause's text before moving the cause
 * into its wrapper.
 */
#include "base/error.h"

namespace zorvan::base {

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<Error>(std::move(cause));
  return e;
}

Error Error::Wrapf(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Wrap(std::move(text), std::move(cause));
}

}  // namespace zorvan::base
