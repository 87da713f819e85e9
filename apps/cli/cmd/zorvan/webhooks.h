// `webhooks`: the account's webhooks and the deliveries of one of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace zorvan::cmd {

// The one webhook whose id begins with `ref`, lower-cased (an empty
// reference matches every webhook).
base::Result<api::Webhook> pickWebhook(const std::vector<api::Webhook>& list, std::string_view ref);

// The LAST SEND cell: "off", "failing: …", "ok Tue 8 Oct 09:00" or "nothing sent yet".
std::string webhookHealth(const api::Webhook& w);

// Whether the time text `a` is later than `b`: as instants when both read
// as RFC 3339, else byte by byte.
bool later(std::string_view a, std::string_view b);

// The RESULT cell of a delivery, and the error part of it.
std::string deliveryResult(const api::WebhookDelivery& d);
std::string deliveryError(const api::WebhookDelivery& d);

}  // namespace zorvan::cmd
