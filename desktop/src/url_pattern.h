// Address patterns for the origins that the permission set grants, and the
// small URL splitter that judging a caller's address needs.
//
// A pattern is written the way the URL Pattern standard's constructor string
// is: "https://host/*". Each component is matched on its own; "*" inside a
// component matches any run of characters. A component the pattern leaves
// out (query, fragment, user name, password) matches anything; a path that is
// left out or given as "/" matches any path; a port that is left out matches
// only the scheme's default port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvan::desktop {

// The parts of an absolute URL, as the URL standard names them. Scheme and
// host are lower-cased; a port equal to the scheme's default is dropped.
struct UrlParts {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::string port;
  std::string path;
  std::string query;     // without the "?"
  std::string fragment;  // without the "#"
};

// Splits an absolute hierarchical URL ("scheme://authority/path?q#f").
// Anything else (no scheme, no "//", an empty host, a port that is not a
// number up to 65535, control characters or blanks) is nothing.
std::optional<UrlParts> SplitUrl(std::string_view url);

// Matches `text` against a component pattern in which "*" matches any run of
// characters (the empty run included) and every other character itself.
bool GlobMatch(std::string_view pattern, std::string_view text);

class UrlPattern {
 public:
  // Parses a pattern in constructor-string form. Fails on anything that is
  // not "scheme://host[:port][/path][?query][#fragment]" with a plain
  // (wildcard-free) scheme and a non-empty host.
  static base::Result<UrlPattern> Parse(std::string_view text);

  bool Matches(std::string_view url) const;
  bool Matches(const UrlParts& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_, host_, port_, path_, query_, fragment_;
};

}  // namespace zorvan::desktop
