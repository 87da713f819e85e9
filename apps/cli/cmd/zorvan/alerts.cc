// `alert` and `alerts`: the account's price alerts on the control plane.
#include "alerts.h"

#include <cstdio>

#include "base/quote.h"
#include "base/tabwriter.h"
#include "common.h"
#include "watch/money.h"

namespace zorvan::cmd {

namespace {

// Turns command words into price-alert requests and prints the alerts that come back. cmdAlert has
// parseAlertArgs check the words before it asks for a client, so a bad price fails without a
// sign-in or a request. cmdAlerts either removes one alert, whose full id resolveAlert finds from
// a typed prefix, or prints a table whose last column comes from alertStatus. Prices travel as
// decimal text and become micros only to be compared or shown.
constexpr std::int64_t kMaxAlertMicros = 1000 * watch::kMicrosPerDollar;

}  // namespace

// Sorts the words in one pass, so --region may stand anywhere: h100 --region us 2 leaves h100 and
// 2 as the positional words.
base::Result<api::Object> parseAlertArgs(const Words& words) {
  std::optional<std::string> region;
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--region") {
      if (i + 1 == words.size()) return base::Fail("--region needs a code, e.g. us-east");
      // Takes the next word as it is, even one that looks like an option, and steps past it; a
      // later --region replaces an earlier one.
      region = words[++i];
    } else {
      positional.push_back(words[i]);
    }
  }
  if (positional.size() != 2) {
    return base::Fail("usage: zorvan alert <card> <dollars> [--region CODE], e.g. zorvan alert h100 2");
  }
  const std::string& price = positional[1];
  auto notAPrice = [&] {
    return base::Fail(base::Quote(price) + " is not a price per hour in dollars, e.g. 2 or 1.80");
  };
  auto cap = parseCap(price);
  // An empty inner value means "off" or "none", which parseCap accepts but an alert cannot use.
  if (!cap || !*cap) return notAPrice();
  auto micros = watch::Micros(**cap);
  if (!micros) return notAPrice();
  // parseCap allows up to 100000, so the lower limit of an alert is tested here, in whole micros:
  // 1000 passes and 1000.01 does not.
  if (*micros > kMaxAlertMicros) return base::Fail("a price alert can be at most $1000 an hour");

  api::Object fields = api::Object::object();
  fields["gpu_model_code"] = positional[0];
  fields["max_price_per_hour"] = **cap;
  if (region) fields["region_code"] = *region;
  return fields;
}

base::Result<std::string> resolveAlert(const Context& ctx, const api::Client& c, std::string_view ref) {
  auto list = TRY(c.PriceAlerts(ctx));
  std::vector<const api::PriceAlert*> found;
  // Every id begins with the empty text, so without this test an empty reference would pick the
  // alert of an account that has just one.
  if (!ref.empty()) {
    for (const auto& a : list) {
      if (std::string_view(a.ID).starts_with(ref)) found.push_back(&a);
    }
  }
  if (found.size() == 1) return found[0]->ID;
  if (found.empty()) return base::Fail("no price alert matching " + base::Quote(ref) + ": zorvan alerts shows yours");
  return base::Fail(base::Quote(ref) + " matches " + std::to_string(found.size()) +
                    " alerts; use more characters");
}

std::string alertStatus(const api::PriceAlert& a) {
  // A count without a price, or with a price that Micros cannot read, ends in the same text as no
  // match.
  if (a.Matching > 0 && a.Cheapest) {
    if (auto cheapest = watch::Micros(*a.Cheapest)) {
      return std::to_string(a.Matching) + " from " + watch::Dollars(*cheapest) + "/hr";
    }
  }
  return "none under it";
}

Status cmdAlert(const Context& ctx, const Words& words) {
  auto fields = TRY(parseAlertArgs(words));
  auto c = TRY(client());
  auto a = TRY(c.AddPriceAlert(ctx, fields));

  // The confirmation tells what the control plane stored, not what was typed.
  std::string line = "Alert " + shortID(a.ID) + " set: " + a.GPUModelCode + " under " +
                     dollars(a.MaxPricePerHour) + "/hr";
  line += a.RegionCode ? " in " + *a.RegionCode + "." : ", any region.";
  std::printf("%s\n", base::SafeCell(line).c_str());
  if (a.Matching > 0 && a.Cheapest) {
    auto cheapest = watch::Micros(*a.Cheapest);
    std::printf("Matching now: %lld, from %s/hr.\n", static_cast<long long>(a.Matching),
                watch::Dollars(cheapest ? *cheapest : 0).c_str());
  } else {
    std::fputs("Nothing is under it right now.\n", stdout);
  }
  std::fputs("zorvan watch tells you when that changes.\n", stdout);
  return {};
}

Status cmdAlerts(const Context& ctx, const Words& words) {
  auto c = TRY(client());
  if (!words.empty() && words[0] == "rm") {
    if (words.size() != 2) return base::Fail("usage: zorvan alerts rm <id>");
    // A prefix that fits no alert or several returns here, before anything is removed.
    auto id = TRY(resolveAlert(ctx, c, words[1]));
    auto removed = TRY(c.RemovePriceAlert(ctx, id));
    std::printf("Removed alert %s.\n", base::SafeCell(shortID(removed.ID)).c_str());
    return {};
  }
  auto list = TRY(c.PriceAlerts(ctx));
  if (list.empty()) {
    std::fputs("No price alerts. Set one with: zorvan alert h100 2\n", stdout);
    return {};
  }
  base::TabWriter w;
  w.Row({"ALERT", "CARD", "UNDER", "REGION", "NOW"});
  for (const auto& a : list) {
    w.Row(std::vector<std::string>{shortID(a.ID), a.GPUModelCode, dollars(a.MaxPricePerHour),
                                   a.RegionCode.value_or("any"), alertStatus(a)});
  }
  return w.Flush(stdout);
}

}  // namespace zorvan::cmd
