// Lent machines: `machines` lists them, `pause` stops one from taking new
// rentals for a while.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "commands.h"
#include "common.h"

namespace zorvan::cmd {

// The same calendar date as `t` at 09:00:00 in `t`'s zone.
ZonedInstant at9(const ZonedInstant& t);

// The end of a pause: "tomorrow" and "monday" (any case) are 09:00 local on
// that day; everything else is read as a stop time, "off" giving nothing.
base::Result<std::optional<Instant>> parsePauseUntil(std::string_view text, const ZonedInstant& now);

// The STATUS, PRICE and LENDING cells of the machines table.
std::string machineState(const api::Host& h);
std::string machinePrice(const api::Host& h);
std::string lendingState(const base::Time& now, const api::Host& h);

// The machine that `ref` names: one exact name, else one id prefix.
base::Result<api::Host> resolveHost(const Context& ctx, const api::Client& c, std::string_view ref);

}  // namespace zorvan::cmd
