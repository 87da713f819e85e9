// Money cells of the account and spending tables.
#include "common.h"
#include "watch/money.h"

namespace zorvan::cmd {

std::string dollars(std::string_view text) {
  auto micros = watch::Micros(text);
  if (!micros) return std::string(text);
  return watch::Dollars(*micros);
}

}  // namespace zorvan::cmd
