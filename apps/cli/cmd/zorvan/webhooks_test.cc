/*
 * Checks how a webhook is picked by its id and how its health and deliveries are put into words.
 * The records are built in memory and handed straight to the formatting functions, so no client
 * takes part. Cells that show a time are compared as whole strings, which is why those tests run
 * under a fixed zone while the picking and ordering tests do not.
 */
#include "webhooks.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace zorvan::cmd {
namespace {

// Times in these tests are shown in UTC.
class UTCZone : public ::testing::Test {
  // As a member of the fixture it lives for one whole test body, so the zone is in place whenever
  // a time is formatted there.
  ScopedTZ tz_{"UTC0"};
};

// Active is set because webhookHealth stops at "off" for an inactive webhook, which would hide the
// other cases.
api::Webhook hook(std::string id) {
  api::Webhook w;
  w.ID = std::move(id);
  w.Active = true;
  return w;
}

// An empty reference is a prefix of every id: it picks the webhook when the list holds one and is
// ambiguous when it holds two. A reference longer than the id, such as "ab12cd0", matches nothing.
TEST(PickWebhook, Table) {
  const std::vector<api::Webhook> two = {hook("ab12cd"), hook("ab34ef")};
  const std::vector<api::Webhook> one = {hook("ab12cd")};
  struct Case {
    const std::vector<api::Webhook>* list;
    std::string ref;
    std::string want;  // the picked id, or the error
  } cases[] = {
      {&two, "ab12", "ab12cd"},
      {&two, "AB34", "ab34ef"},
      {&two, "ab", "\"ab\" matches 2 webhooks; use more of the id"},
      {&two, "", "\"\" matches 2 webhooks; use more of the id"},
      {&two, "zz", "no webhook \"zz\": see zorvan webhooks"},
      {&one, "", "ab12cd"},
      {&one, "AB12CD", "ab12cd"},
      {&one, "ab12cd0", "no webhook \"ab12cd0\": see zorvan webhooks"},
  };
  for (const auto& c : cases) {
    auto got = pickWebhook(*c.list, c.ref);
    // Puts the picked id or the error message into one string, so a single column covers both
    // outcomes.
    EXPECT_EQ(got ? got->ID : got.error().message(), c.want) << c.ref;
  }
  // The ids are compared as they are: an id in capitals matches no reference.
  EXPECT_FALSE(pickWebhook({hook("AB12")}, "AB12"));
}

TEST(Later, Table) {
  EXPECT_TRUE(later("2026-10-08T09:00:01Z", "2026-10-08T09:00:00Z"));
  EXPECT_FALSE(later("2026-10-08T09:00:00Z", "2026-10-08T09:00:00Z"));
  // As instants, not as text: 10:00+02:00 is before 09:00Z.
  EXPECT_FALSE(later("2026-10-08T10:00:00+02:00", "2026-10-08T09:00:00Z"));
  // Only the comparison as instants gives this: as text, "." sorts before "Z" and the later time
  // would come first.
  EXPECT_TRUE(later("2026-10-08T09:00:00.5Z", "2026-10-08T09:00:00Z"));
  // Either one not a time: byte by byte.
  EXPECT_TRUE(later("soon", "2026-10-08T09:00:00Z"));
  // Byte by byte, "2" sorts before "s", so the time is not the later one.
  EXPECT_FALSE(later("2026-10-08T09:00:00Z", "soon"));
}

TEST_F(UTCZone, WebhookHealth) {
  const std::string t1 = "2026-10-08T09:00:00Z", t2 = "2026-10-08T10:30:00Z";
  using O = std::optional<std::string>;
  // The columns vary one condition at a time: an inactive webhook with a newer failure is still
  // "off", a failure at the same time as a success is "ok", and a time that does not read is shown
  // as it came.
  struct Case {
    bool active;
    O success, failure, error;
    std::string want;
  } cases[] = {
      {false, t1, t2, "boom", "off"},
      {true, t1, t2, "timeout", "failing: timeout"},
      {true, std::nullopt, t1, "", "failing"},
      {true, std::nullopt, t1, std::nullopt, "failing"},
      {true, t2, t1, "timeout", "ok Thu 8 Oct 10:30"},
      {true, t1, t1, "timeout", "ok Thu 8 Oct 09:00"},
      {true, "yesterday", std::nullopt, std::nullopt, "ok yesterday"},
      {true, std::nullopt, std::nullopt, std::nullopt, "nothing sent yet"},
  };
  for (const auto& c : cases) {
    api::Webhook w = hook("x");
    w.Active = c.active;
    w.LastSuccessAt = c.success;
    w.LastFailureAt = c.failure;
    w.LastError = c.error;
    EXPECT_EQ(webhookHealth(w), c.want);
  }
}

TEST_F(UTCZone, DeliveryResult) {
  using O = std::optional<std::string>;
  using S = std::optional<std::int64_t>;
  // The texts "x" and "y" in a delivered row show that only the presence of the failed and next
  // times matters once a delivery has arrived. The row with a next time but 0 attempts expects
  // "queued", and the one with 3 attempts but no next time does too. An empty error gives way to
  // the status.
  struct Case {
    O delivered, failed, next;
    std::int64_t attempts;
    S status;
    O error;
    std::string want;
  } cases[] = {
      {"2026-10-08T09:00:00Z", std::nullopt, std::nullopt, 1, 204, std::nullopt, "delivered (204)"},
      {"2026-10-08T09:00:00Z", "x", "y", 1, std::nullopt, "e", "delivered"},
      {std::nullopt, "2026-10-08T09:00:00Z", std::nullopt, 5, 500, std::nullopt, "gave up: answered 500"},
      {std::nullopt, "2026-10-08T09:00:00Z", std::nullopt, 5, 500, "", "gave up: answered 500"},
      {std::nullopt, "2026-10-08T09:00:00Z", std::nullopt, 5, std::nullopt, std::nullopt, "gave up: no answer"},
      {std::nullopt, "2026-10-08T09:00:00Z", "2026-10-08T09:00:00Z", 5, 500, "refused", "gave up: refused"},
      {std::nullopt, std::nullopt, "2026-10-08T09:05:00Z", 0, std::nullopt, std::nullopt, "queued"},
      {std::nullopt, std::nullopt, std::nullopt, 3, 500, std::nullopt, "queued"},
      {std::nullopt, std::nullopt, "2026-10-08T09:05:00Z", 2, std::nullopt, "timeout",
       "retrying Thu 8 Oct 09:05: timeout"},
      {std::nullopt, std::nullopt, "later", 1, 503, std::nullopt, "retrying later: answered 503"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps one case's optional fields from leaking into the next.
    api::WebhookDelivery d;
    d.DeliveredAt = c.delivered;
    d.FailedAt = c.failed;
    d.NextAttemptAt = c.next;
    d.Attempts = c.attempts;
    d.LastStatus = c.status;
    d.LastError = c.error;
    EXPECT_EQ(deliveryResult(d), c.want);
  }
}

}  // namespace
}  // namespace zorvan::cmd
