// Price alerts: `alert` sets one, `alerts` lists them and removes one.
#pragma once

#include <string>
#include <string_view>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "commands.h"

namespace zorvan::cmd {

// The request fields of `alert <card> <dollars> [--region CODE]`:
// gpu_model_code, max_price_per_hour and, with --region, region_code.
base::Result<api::Object> parseAlertArgs(const Words& words);

// The full id of the one alert whose id begins with `ref` (an empty
// reference matches none).
base::Result<std::string> resolveAlert(const Context& ctx, const api::Client& c, std::string_view ref);

// The NOW cell of the alerts table: "3 from $1.20/hr" or "none under it".
std::string alertStatus(const api::PriceAlert& a);

}  // namespace zorvan::cmd
