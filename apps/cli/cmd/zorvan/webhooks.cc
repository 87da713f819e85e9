// `webhooks`: read-only views of the account's webhooks. Adding, removing
// and testing one is refused: an API key may not send the account's
// activity elsewhere.
#include "webhooks.h"

#include <cstdio>

#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/tabwriter.h"
#include "base/utf8.h"
#include "common.h"
#include "launch.h"
#include "zorvan/endpoints.h"

namespace zorvan::cmd {

namespace {

constexpr char kUsage[] = "usage: zorvan webhooks [deliveries <id>]";

// Built from kSiteHost so that the refusal and the empty listing point to the same page.
std::string keysPage() { return std::string("https://") + endpoints::kSiteHost + "/app/settings/keys"; }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

Status listDeliveries(const Context& ctx, const api::Client& c, const api::Webhook& hook) {
  auto deliveries = TRY(c.WebhookDeliveries(ctx, hook.ID));
  if (deliveries.empty()) {
    // The URL is control-plane text, so the line passes through SafeCell before it reaches the
    // terminal.
    std::printf("%s\n", base::SafeCell("Nothing sent to " + hook.URL + " yet.").c_str());
    return {};
  }
  base::TabWriter w;
  w.Row({"WHEN", "EVENT", "TRIES", "RESULT"});
  for (const auto& d : deliveries) {
    w.Row(std::vector<std::string>{localTime(std::string_view(d.CreatedAt)), d.EventType,
                                   std::to_string(d.Attempts), deliveryResult(d)});
  }
  return w.Flush(stdout);
}

}  // namespace

// Gathers all matches before deciding, because a prefix is accepted only when it fits exactly one
// id. With ids ab12cd and ab34ef, "ab12" picks the first, while "ab" fails and reports 2 matches.
// Errors quote the reference as typed, not in lower case.
base::Result<api::Webhook> pickWebhook(const std::vector<api::Webhook>& list, std::string_view ref) {
  const std::string want = base::ToLower(ref);
  std::vector<const api::Webhook*> found;
  for (const auto& w : list) {
    if (std::string_view(w.ID).starts_with(want)) found.push_back(&w);
  }
  if (found.size() == 1) return *found[0];
  if (found.empty()) return base::Fail("no webhook " + base::Quote(ref) + ": see zorvan webhooks");
  return base::Fail(base::Quote(ref) + " matches " + std::to_string(found.size()) +
                    " webhooks; use more of the id");
}

bool later(std::string_view a, std::string_view b) {
  auto ta = base::ParseRFC3339(a);
  auto tb = base::ParseRFC3339(b);
  // Instants are compared because offsets and fractions mislead a text comparison: 10:00+02:00 is
  // earlier than 09:00Z though its text sorts after it.
  if (ta && tb) return *ta > *tb;
  return a > b;
}

// The order of the checks decides the cell: an inactive webhook is "off" whatever its history.
std::string webhookHealth(const api::Webhook& w) {
  if (!w.Active) return "off";
  // A failure counts only while no success is as recent. With equal times later is false, so the
  // cell says "ok", and an old LastError is not shown after a newer success.
  if (w.LastFailureAt && (!w.LastSuccessAt || later(*w.LastFailureAt, *w.LastSuccessAt))) {
    if (w.LastError && !w.LastError->empty()) return "failing: " + *w.LastError;
    return "failing";
  }
  if (w.LastSuccessAt) return "ok " + localTime(std::string_view(*w.LastSuccessAt));
  return "nothing sent yet";
}

// Falls from the most telling cause to the least: the error text, then the status, as in "answered
// 500", and "no answer" when there is neither. An empty error text counts as none.
std::string deliveryError(const api::WebhookDelivery& d) {
  if (d.LastError && !d.LastError->empty()) return *d.LastError;
  if (!d.LastStatus) return "no answer";
  return "answered " + std::to_string(*d.LastStatus);
}

// Delivered outranks given up, which outranks waiting, so a delivery with several times set shows
// its final outcome.
std::string deliveryResult(const api::WebhookDelivery& d) {
  if (d.DeliveredAt) {
    if (!d.LastStatus) return "delivered";
    return "delivered (" + std::to_string(*d.LastStatus) + ")";
  }
  if (d.FailedAt) return "gave up: " + deliveryError(d);
  // Before the first attempt there is no error to report, so a planned time alone still reads
  // "queued".
  if (!d.NextAttemptAt || d.Attempts <= 0) return "queued";
  return "retrying " + localTime(std::string_view(*d.NextAttemptAt)) + ": " + deliveryError(d);
}

// The refused actions are answered before client() is called, so they need no request. Other words
// are checked only once the webhooks are fetched, which means a failed request is reported ahead
// of the usage line.
Status cmdWebhooks(const Context& ctx, const Words& words) {
  if (!words.empty() && (words[0] == "add" || words[0] == "rm" || words[0] == "test")) {
    return base::Fail("an API key cannot " + words[0] +
                      " a webhook, because a webhook sends your account's activity elsewhere: do it "
                      "signed in, at " +
                      keysPage());
  }
  auto c = TRY(client());
  auto hooks = TRY(c.Webhooks(ctx));
  if (!words.empty()) {
    if (words.size() != 2 || words[0] != "deliveries") return base::Fail(kUsage);
    auto hook = TRY(pickWebhook(hooks, words[1]));
    return listDeliveries(ctx, c, hook);
  }
  if (hooks.empty()) {
    std::printf("No webhooks. Add one at %s\n", keysPage().c_str());
    return {};
  }
  base::TabWriter w;
  w.Row({"ID", "URL", "EVENTS", "LAST SEND"});
  for (const auto& h : hooks) {
    w.Row(std::vector<std::string>{shortID(h.ID), h.URL, joined(h.Events), webhookHealth(h)});
  }
  return w.Flush(stdout);
}

}  // namespace zorvan::cmd
