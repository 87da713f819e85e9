#include "patterns.h"

#include <regex>
#include <string>

namespace zorvan::cmd {

namespace {
// Built during static initialisation, in this order, before main runs.
// ECMAScript's "$" matches only at the end of the input (no multiline), and
// regex_match needs the whole text, so "uuid\n" never matches.
const std::regex monthPattern(R"(^[0-9]{4}-(0[1-9]|1[0-2])$)");
const std::regex uuidPattern(
    R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
const std::regex tagPattern(R"(^[a-z0-9][a-z0-9._-]{0,31}$)");

bool whole(const std::regex& re, std::string_view s) {
  return std::regex_match(s.begin(), s.end(), re);
}
}  // namespace

bool isMonth(std::string_view s) { return whole(monthPattern, s); }
bool isUUID(std::string_view s) { return whole(uuidPattern, s); }
bool isTag(std::string_view s) { return whole(tagPattern, s); }

}  // namespace zorvan::cmd
