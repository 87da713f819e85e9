/*
 * Cuts addresses and patterns into parts with the same helpers, then compares them part by part.
 * SplitUrl and UrlPattern::Parse both go through Cut, HostPort and CanonicalPort, so hosts
 * differing only in case, or a default port written out, end up as equal strings. Parse turns a
 * missing path, query or fragment into "*", and Matches runs every part but the scheme, user name
 * and password through GlobMatch. No state is kept between calls.
 */
#include "url_pattern.h"

#include <algorithm>
#include <cctype>

namespace zorvan::desktop {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

bool HasForbidden(std::string_view s) {
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would count as below
  // 0x20 and be refused.
  return std::any_of(s.begin(), s.end(),
                     [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// An unlisted scheme gives "", which no written port equals, so CanonicalPort keeps its port.
std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

struct Pieces {
  std::string scheme, userinfo, hostport, path, query, fragment;
  bool has_path = false, has_query = false, has_fragment = false;
};

// Splits "scheme://authority[path][?query][#fragment]" without judging the
// pieces.
std::optional<Pieces> Cut(std::string_view s) {
  Pieces p;
  auto colon = s.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  p.scheme = Lower(s.substr(0, colon));
  s.remove_prefix(colon + 3);
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    p.has_fragment = true;
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    p.has_query = true;
    s = s.substr(0, q);
  }
  auto slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  if (slash != std::string_view::npos) {
    p.path = std::string(s.substr(slash));
    p.has_path = true;
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  p.hostport = std::string(authority);
  return p;
}

// Splits "host[:port]" ("[v6]:port" included).
bool HostPort(std::string_view hp, std::string* host, std::string* port) {
  std::string_view h = hp, pt;
  // The colons inside an IPv6 literal are not port separators, so the search for a port starts
  // after the bracket: "[::1]:8080" gives "[::1]" and "8080". The brackets stay part of the host.
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    h = hp.substr(0, close + 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      pt = rest.substr(1);
    }
  } else if (auto c = hp.rfind(':'); c != std::string_view::npos) {
    h = hp.substr(0, c);
    pt = hp.substr(c + 1);
  }
  *host = Lower(h);
  *port = std::string(pt);
  return true;
}

bool ValidPort(std::string_view p) {
  if (p.empty()) return true;
  // The length limit comes before the conversion, so std::stoul gets at most five digits and
  // cannot overflow.
  if (p.size() > 5 || !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  return std::stoul(std::string(p)) <= 65535;
}

std::string CanonicalPort(std::string_view scheme, std::string_view port) {
  if (port.empty()) return "";
  std::string p(port);
  // Drops leading zeros but keeps the last digit: "0443" becomes "443", which https then drops as
  // its default, and "000" becomes "0".
  p.erase(0, std::min(p.find_first_not_of('0'), p.size() - 1));
  return p == DefaultPort(scheme) ? "" : p;
}

}  // namespace

std::optional<UrlParts> SplitUrl(std::string_view url) {
  if (HasForbidden(url)) return std::nullopt;
  auto p = Cut(url);
  if (!p || !ValidScheme(p->scheme)) return std::nullopt;
  UrlParts u;
  u.scheme = p->scheme;
  if (!p->userinfo.empty()) {
    // The first colon ends the name, so a password may hold more: "u:a:b" gives "u" and "a:b".
    auto c = p->userinfo.find(':');
    u.username = p->userinfo.substr(0, c);
    if (c != std::string::npos) u.password = p->userinfo.substr(c + 1);
  }
  std::string port;
  if (!HostPort(p->hostport, &u.host, &port) || u.host.empty() || !ValidPort(port))
    return std::nullopt;
  u.port = CanonicalPort(u.scheme, port);
  u.path = p->has_path ? p->path : "/";
  u.query = p->query;
  u.fragment = p->fragment;
  return u;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtracking point.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // A star first matches nothing, and `mark` notes where its run starts. A later star replaces
      // an earlier one, which is enough because the earliest fit of the text between them leaves
      // the most for the rest.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the pattern resumes after it.
      // With "a*b" and "axxb", `mark` goes 1, 2, 3 until "b" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

base::Result<UrlPattern> UrlPattern::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Fail("invalid URL pattern \"" + std::string(text) + "\": " + std::string(why));
  };
  if (HasForbidden(text)) return bad("it holds a blank or a control character");
  auto p = Cut(text);
  if (!p) return bad("it has no scheme");
  if (!ValidScheme(p->scheme)) return bad("the scheme is not a plain scheme name");
  if (!p->userinfo.empty()) return bad("user names and passwords are not supported");
  UrlPattern pat;
  pat.text_ = std::string(text);
  pat.scheme_ = p->scheme;
  if (!HostPort(p->hostport, &pat.host_, &pat.port_)) return bad("the host is malformed");
  if (pat.host_.empty()) return bad("the host is empty");
  // A port with a wildcard is no number, so it skips the check and stays as written. It is
  // compared with the canonical port, so "*" also matches the empty string that stands for the
  // default.
  if (pat.port_.find('*') == std::string::npos) {
    if (!ValidPort(pat.port_)) return bad("the port is not a number up to 65535");
    pat.port_ = CanonicalPort(pat.scheme_, pat.port_);
  }
  pat.path_ = (!p->has_path || p->path == "/") ? "*" : p->path;
  pat.query_ = (!p->has_query || p->query.empty()) ? "*" : p->query;
  pat.fragment_ = (!p->has_fragment || p->fragment.empty()) ? "*" : p->fragment;
  return pat;
}

bool UrlPattern::Matches(std::string_view url) const {
  auto u = SplitUrl(url);
  return u && Matches(*u);
}

bool UrlPattern::Matches(const UrlParts& u) const {
  // The scheme is compared exactly, as both sides are already lower-case. Paths, queries and
  // fragments keep their case and must agree in it.
  return u.scheme == scheme_ && GlobMatch(host_, u.host) && GlobMatch(port_, u.port) &&
         GlobMatch(path_, u.path) && GlobMatch(query_, u.query) &&
         GlobMatch(fragment_, u.fragment);
}

}  // namespace zorvan::desktop
