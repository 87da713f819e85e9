// Every request of the program to the control plane, one method each.
#include <string>

#include "api/client.h"
#include "api/transport.h"

namespace zorvan::api {

namespace {

// Makes an owning copy, since a string_view does not convert to std::string by itself; the bodies
// below need this for text that arrives as a view.
std::string Str(std::string_view s) { return std::string(s); }

// The answer of the spend-by-rental requests: only `rentals` is read.
struct rentalsAnswer {
  // Stays empty when the answer has no such member, because Get starts from a value-initialized
  // record; a null list empties it as well.
  std::vector<RentalSpend> rentals;
  template <class V>
  void Fields(V& v) {
    v("rentals", rentals);
  }
};

// {"until": time or null}
struct pauseBody {
  // Left absent, this goes out as {"until":null}. That depends on the field being named without
  // kOmitEmpty; with the flag, the body would shrink to {} and the null would be lost.
  std::optional<std::string> until;
  template <class V>
  void Fields(V& v) {
    v("until", until);
  }
};

// {} or {"spend_cap": text}
struct runBody {
  std::string spend_cap;
  template <class V>
  void Fields(V& v) {
    // The flag makes an empty text vanish from the body: "" gives {}, while "5.00" gives
    // {"spend_cap":"5.00"}.
    v("spend_cap", spend_cap, kOmitEmpty);
  }
};

// Names no fields, so the encoder writes just the braces, "{}". The empty Fields is still needed:
// without it the type is no Record and cannot be encoded as one.
struct emptyBody {
  template <class V>
  void Fields(V&) {}
};

// Shared path of the plain reads. T appears only in the return type, so callers must spell it out,
// as in Get<Profile>.
template <class T>
base::Result<T> Get(const Client& c, const base::Context& ctx, const std::string& path) {
  // Value-initialized because decoding skips fields the answer does not mention; those then read
  // as zero, false or empty instead of holding indeterminate values.
  T out{};
  // On failure `out` may be half filled, so it is dropped and the error alone is returned.
  if (auto st = c.get(ctx, path, Into(out)); !st) return std::unexpected(std::move(st).error());
  return out;
}

// Counterpart of Get for requests with a body. T is given by the caller and B is deduced from
// `body`, so a record, a free Object and nullptr can all be passed without naming their type.
template <class T, class B>
base::Result<T> Send(const Client& c, const base::Context& ctx, std::string_view method,
                     const std::string& path, const B& body) {
  T out{};
  if (auto st = c.send(ctx, method, path, body, Into(out)); !st) {
    return std::unexpected(std::move(st).error());
  }
  return out;
}

}  // namespace

// The body of a scheduled launch, members in ascending key order:
// {"request":…,"start_at":…} or {"request":…,"wait_until":…}.
struct Client::scheduleBody {
  // Member order matters twice: Fields writes the keys in this order, and the two callers below
  // fill the struct by position.
  LaunchRequest request;
  // One of the two times is set by each caller and the other is left absent, which kOmitEmpty then
  // leaves out. The flag tests presence, not content: a time set to "" would still be written as
  // "start_at":"".
  std::optional<std::string> start_at;
  std::optional<std::string> wait_until;
  template <class V>
  void Fields(V& v) {
    v("request", request);
    v("start_at", start_at, kOmitEmpty);
    v("wait_until", wait_until, kOmitEmpty);
  }
};

// Account.

base::Result<Profile> Client::Me(const base::Context& ctx) const {
  return Get<Profile>(*this, ctx, "/v1/me");
}

// Rentals.

base::Result<std::vector<Instance>> Client::Instances(const base::Context& ctx) const {
  return Get<std::vector<Instance>>(*this, ctx, "/v1/me/instances");
}

// Posts an empty free object as its body, so the request carries no settings; the updated rental
// comes back as the answer.
base::Result<Instance> Client::Stop(const base::Context& ctx, std::string_view id) const {
  return Send<Instance>(*this, ctx, "POST", "/v1/me/instances/" + PathEscape(id) + "/stop",
                        Object::object());
}

// The caller's object goes out as it stands, so keys it does not hold are not mentioned to the
// server.
base::Result<Instance> Client::SetStops(const base::Context& ctx, std::string_view id,
                                        const Object& changes) const {
  return Send<Instance>(*this, ctx, "PATCH", "/v1/me/instances/" + PathEscape(id), changes);
}

base::Result<api::Connect> Client::Connect(const base::Context& ctx, std::string_view id) const {
  // The type is written api::Connect because inside the class plain Connect names this method. The
  // same holds for the other api:: types that share their name with a method.
  return Get<api::Connect>(*this, ctx, "/v1/me/instances/" + PathEscape(id) + "/connect");
}

base::Result<std::vector<TelemetryPoint>> Client::Telemetry(const base::Context& ctx,
                                                            std::string_view id,
                                                            std::int64_t limit) const {
  // `limit` is put in as decimal text just as given: 60 ends the path in "?limit=60".
  return Get<std::vector<TelemetryPoint>>(
      *this, ctx,
      "/v1/me/instances/" + PathEscape(id) + "/telemetry?limit=" + std::to_string(limit));
}

base::Result<std::vector<Snapshot>> Client::Snapshots(const base::Context& ctx) const {
  return Get<std::vector<Snapshot>>(*this, ctx, "/v1/me/snapshots");
}

// Launching.

base::Result<LaunchResult> Client::Launch(const base::Context& ctx,
                                          const LaunchRequest& req) const {
  // A fresh key per call makes two Launch calls two distinct launches. A caller that must repeat
  // the same launch keeps its own key and calls LaunchAttempt with it.
  return LaunchAttempt(ctx, NewIdempotencyKey(), req);
}

// `key` and `req` are taken by value, so they cannot change under the lambda, which holds them by
// reference across the tries. Each try sends the same key, which lets the server recognize a
// repeat of a launch whose answer was lost.
base::Result<LaunchResult> Client::LaunchAttempt(const base::Context& ctx, std::string key,
                                                 LaunchRequest req) const {
  LaunchResult result;
  auto st = withRetries(ctx, [&]() -> base::Status {
    // Cleared before each try: a failed decode may leave fields filled, and the next answer would
    // not overwrite those it omits, mixing two answers.
    result = LaunchResult{};
    return sendKeyed(ctx, "POST", "/v1/me/instances", key, req, Into(result));
  });
  if (!st) return std::unexpected(std::move(st).error());
  return result;
}

base::Result<api::LaunchAgain> Client::LaunchAgain(const base::Context& ctx,
                                                   std::string_view id) const {
  // A read through Get, so it needs neither the idempotency key nor the retry loop that
  // LaunchAttempt uses.
  return Get<api::LaunchAgain>(*this, ctx,
                               "/v1/me/instances/" + PathEscape(id) + "/launch-again");
}

base::Result<ScheduledLaunch> Client::ScheduleLaunch(const base::Context& ctx,
                                                     std::string_view startAt,
                                                     const LaunchRequest& req) const {
  // Positions are request, start_at, wait_until. Both times have the same type, so swapping them
  // would compile and turn a fixed start into a wait for a price.
  return schedule(ctx, scheduleBody{req, Str(startAt), std::nullopt});
}

base::Result<ScheduledLaunch> Client::WaitForPrice(const base::Context& ctx,
                                                   std::string_view until,
                                                   const LaunchRequest& req) const {
  // The mirror of ScheduleLaunch: start_at is absent and the text goes out as wait_until.
  return schedule(ctx, scheduleBody{req, std::nullopt, Str(until)});
}

// Common end of both scheduling methods. `body` refers to a temporary of the caller, which lives
// until this call returns and so outlasts the retries.
base::Result<ScheduledLaunch> Client::schedule(const base::Context& ctx,
                                               const scheduleBody& body) const {
  // Made once, outside the lambda. A key made inside it would differ on each try, and a retry
  // after a lost answer could schedule the launch twice.
  std::string key = NewIdempotencyKey();
  ScheduledLaunch result;
  auto st = withRetries(ctx, [&]() -> base::Status {
    result = ScheduledLaunch{};
    return sendKeyed(ctx, "POST", "/v1/me/scheduled-launches", key, body, Into(result));
  });
  if (!st) return std::unexpected(std::move(st).error());
  return result;
}

base::Result<std::vector<ScheduledLaunch>> Client::ScheduledLaunches(
    const base::Context& ctx) const {
  return Get<std::vector<ScheduledLaunch>>(*this, ctx, "/v1/me/scheduled-launches");
}

base::Result<ScheduledLaunch> Client::CancelScheduledLaunch(const base::Context& ctx,
                                                            std::string_view id) const {
  // There is nothing to send, so nullptr stands in for the body; the answer is still decoded into
  // a record, unlike in RemoveLaunchPreset.
  return Send<ScheduledLaunch>(*this, ctx, "DELETE",
                               "/v1/me/scheduled-launches/" + PathEscape(id), nullptr);
}

base::Result<std::vector<LaunchPreset>> Client::LaunchPresets(const base::Context& ctx) const {
  return Get<std::vector<LaunchPreset>>(*this, ctx, "/v1/me/launch-presets");
}

base::Status Client::RemoveLaunchPreset(const base::Context& ctx, std::string_view id) const {
  // Calls send directly because there is no record to return: the last nullptr takes the place of
  // the Into(out) that Send would pass, and the plain status goes back to the caller.
  return send(ctx, "DELETE", "/v1/me/launch-presets/" + PathEscape(id), nullptr, nullptr);
}

// Account and settings.

base::Result<api::StopDefaults> Client::StopDefaults(const base::Context& ctx) const {
  return Get<api::StopDefaults>(*this, ctx, "/v1/me/stop-defaults");
}

base::Result<api::StopDefaults> Client::SetStopDefaults(const base::Context& ctx,
                                                        const Object& changes) const {
  return Send<api::StopDefaults>(*this, ctx, "PUT", "/v1/me/stop-defaults", changes);
}

base::Result<std::vector<SSHKey>> Client::SSHKeys(const base::Context& ctx) const {
  return Get<std::vector<SSHKey>>(*this, ctx, "/v1/me/ssh-keys");
}

base::Result<SSHKey> Client::AddSSHKey(const base::Context& ctx, std::string_view name,
                                       std::string_view publicKey) const {
  // The encoder orders a free object's keys by bytes, so "name" precedes "public_key" whatever the
  // order here.
  Object body = {{"name", Str(name)}, {"public_key", Str(publicKey)}};
  return Send<SSHKey>(*this, ctx, "POST", "/v1/me/ssh-keys", body);
}

base::Result<SSHKey> Client::RemoveSSHKey(const base::Context& ctx, std::string_view id) const {
  return Send<SSHKey>(*this, ctx, "DELETE", "/v1/me/ssh-keys/" + PathEscape(id), nullptr);
}

base::Result<api::SpendLimit> Client::SpendLimit(const base::Context& ctx) const {
  return Get<api::SpendLimit>(*this, ctx, "/v1/me/spend-limit");
}

base::Result<ServiceStatus> Client::Status(const base::Context& ctx) const {
  // This path lies outside the /v1 prefix that the other requests use.
  return Get<ServiceStatus>(*this, ctx, "/status");
}

// Money.

base::Result<std::vector<RentalSpend>> Client::SpendByRental(const base::Context& ctx) const {
  // The list sits inside an object in the answer, so it is decoded through rentalsAnswer and
  // unwrapped below. The limit is fixed at 500 and one request is made.
  auto a = Get<rentalsAnswer>(*this, ctx, "/v1/me/spend/by-rental?limit=500");
  if (!a) return std::unexpected(std::move(a).error());
  // `rentals` is a member of a local, which a return would copy; the explicit move hands over the
  // list instead.
  return std::move(a->rentals);
}

base::Result<std::vector<RentalSpend>> Client::SpendByRentalSince(const base::Context& ctx,
                                                                  Time since) const {
  // The time is turned into UTC text first and escaped second, since the escaping must cover the
  // finished text.
  auto a = Get<rentalsAnswer>(
      *this, ctx, "/v1/me/spend/by-rental?limit=500&since=" + QueryEscape(UTCText(since)));
  if (!a) return std::unexpected(std::move(a).error());
  return std::move(a->rentals);
}

base::Result<api::SpendByTag> Client::SpendByTag(const base::Context& ctx, Time since) const {
  return Get<api::SpendByTag>(*this, ctx,
                              "/v1/me/spend/by-tag?since=" + QueryEscape(UTCText(since)));
}

base::Result<api::SpendByMember> Client::SpendByMember(const base::Context& ctx,
                                                       Time since) const {
  return Get<api::SpendByMember>(*this, ctx,
                                 "/v1/me/spend/by-member?since=" + QueryEscape(UTCText(since)));
}

base::Result<api::SpendDaily> Client::SpendDaily(const base::Context& ctx,
                                                 std::int64_t days) const {
  return Get<api::SpendDaily>(*this, ctx, "/v1/me/spend/daily?days=" + std::to_string(days));
}

base::Result<api::Statement> Client::Statement(const base::Context& ctx,
                                               std::string_view month) const {
  return Get<api::Statement>(*this, ctx, "/v1/me/statement?month=" + QueryEscape(month));
}

base::Result<std::vector<TagBudget>> Client::TagBudgets(const base::Context& ctx) const {
  return Get<std::vector<TagBudget>>(*this, ctx, "/v1/me/tag-budgets");
}

base::Result<TagBudget> Client::SetTagBudget(const base::Context& ctx, std::string_view tag,
                                             std::string_view monthlyLimit) const {
  // The tag is named by the path, and the body holds the limit alone: "50.00" gives
  // {"monthly_limit":"50.00"}. Money stays text, so no rounding through a double occurs.
  Object body = {{"monthly_limit", Str(monthlyLimit)}};
  return Send<TagBudget>(*this, ctx, "PUT", "/v1/me/tag-budgets/" + PathEscape(tag), body);
}

base::Status Client::RemoveTagBudget(const base::Context& ctx, std::string_view tag) const {
  return send(ctx, "DELETE", "/v1/me/tag-budgets/" + PathEscape(tag), nullptr, nullptr);
}

base::Result<std::vector<PriceAlert>> Client::PriceAlerts(const base::Context& ctx) const {
  return Get<std::vector<PriceAlert>>(*this, ctx, "/v1/me/price-alerts");
}

base::Result<PriceAlert> Client::AddPriceAlert(const base::Context& ctx,
                                               const Object& fields) const {
  return Send<PriceAlert>(*this, ctx, "POST", "/v1/me/price-alerts", fields);
}

base::Result<PriceAlert> Client::RemovePriceAlert(const base::Context& ctx,
                                                  std::string_view id) const {
  return Send<PriceAlert>(*this, ctx, "DELETE", "/v1/me/price-alerts/" + PathEscape(id),
                          nullptr);
}

// Lending, workflows, webhooks and audit.

base::Result<std::vector<Host>> Client::Hosts(const base::Context& ctx) const {
  return Get<std::vector<Host>>(*this, ctx, "/v1/me/hosts");
}

base::Result<HostListing> Client::PauseHost(const base::Context& ctx, std::string_view id,
                                            std::optional<Time> until) const {
  pauseBody body;
  // Without a time, body.until stays absent and is sent as null, not left out.
  if (until) body.until = UTCText(*until);
  return Send<HostListing>(*this, ctx, "PUT", "/v1/me/hosts/" + PathEscape(id) + "/pause", body);
}

base::Result<std::vector<WorkflowLine>> Client::Workflows(const base::Context& ctx) const {
  return Get<std::vector<WorkflowLine>>(*this, ctx, "/v1/me/workflows");
}

base::Result<Run> Client::StartRun(const base::Context& ctx, std::string_view workflowID,
                                   std::string_view spendCap) const {
  // An empty spendCap means no cap is mentioned: runBody then encodes as {}.
  return Send<Run>(*this, ctx, "POST", "/v1/me/workflows/" + PathEscape(workflowID) + "/runs",
                   runBody{Str(spendCap)});
}

base::Result<std::vector<RunLine>> Client::WorkflowRuns(const base::Context& ctx) const {
  return Get<std::vector<RunLine>>(*this, ctx, "/v1/me/workflow-runs");
}

base::Result<Run> Client::WorkflowRun(const base::Context& ctx, std::string_view runID) const {
  return Get<Run>(*this, ctx, "/v1/me/workflow-runs/" + PathEscape(runID));
}

base::Result<Run> Client::ApproveRunStep(const base::Context& ctx, std::string_view runID,
                                         std::string_view stepKey) const {
  // The two identifiers are escaped separately, before joining; escaping the joined path would
  // also treat its own slashes as data.
  return Send<Run>(*this, ctx, "POST",
                   "/v1/me/workflow-runs/" + PathEscape(runID) + "/steps/" + PathEscape(stepKey) +
                       "/approve",
                   emptyBody{});
}

base::Result<Run> Client::StopRun(const base::Context& ctx, std::string_view runID) const {
  // What is called stopping here is the "cancel" action in the server's path.
  return Send<Run>(*this, ctx, "POST", "/v1/me/workflow-runs/" + PathEscape(runID) + "/cancel",
                   emptyBody{});
}

base::Result<Run> Client::ResumeRun(const base::Context& ctx, std::string_view runID) const {
  return Send<Run>(*this, ctx, "POST", "/v1/me/workflow-runs/" + PathEscape(runID) + "/resume",
                   emptyBody{});
}

base::Result<std::vector<Webhook>> Client::Webhooks(const base::Context& ctx) const {
  return Get<std::vector<Webhook>>(*this, ctx, "/v1/me/webhooks");
}

base::Result<std::vector<WebhookDelivery>> Client::WebhookDeliveries(const base::Context& ctx,
                                                                     std::string_view id) const {
  return Get<std::vector<WebhookDelivery>>(*this, ctx,
                                           "/v1/me/webhooks/" + PathEscape(id) + "/deliveries");
}

base::Result<std::vector<AuditEntry>> Client::AuditFor(const base::Context& ctx,
                                                       std::string_view targetID) const {
  // Asks for at most 100 entries, a limit fixed here and not open to the caller.
  return Get<std::vector<AuditEntry>>(*this, ctx,
                                      "/v1/me/audit?limit=100&target=" + QueryEscape(targetID));
}

// The ledger download: streamed to the writer as it arrives.
base::Status Client::LedgerCSV(const base::Context& ctx, std::string_view month,
                               std::string_view side, std::string_view detail,
                               const Writer& w) const {
  // This method uses the connection directly instead of going through get, so it must check the
  // pointer before the call to Exchange below.
  if (!HTTP.conn) return base::Fail("the HTTP client was not made by New");
  // The three keys are sent even when their texts are empty; they stand in ascending order.
  std::string query = "detail=" + QueryEscape(detail) + "&month=" + QueryEscape(month) +
                      "&side=" + QueryEscape(side);
  Request req{ctx, "GET", BaseURL + "/v1/me/ledger.csv?" + query, {}, std::nullopt};
  // With an empty Key the request goes out without an Authorization header.
  if (!Key.empty()) req.headers.emplace_back("Authorization", "Bearer " + Key);
  // Has to follow the line above so that the check covers the Authorization header too; a failure
  // returns before anything is sent.
  TRY(CheckHeaders(req));

  // Both are filled by the callback and read after the exchange: the callback can return just a
  // bool, so the error text and the writer's error must leave it this way.
  std::string errorBody;
  std::optional<base::Error> writeErr;
  auto outcome = HTTP.conn->Exchange(req, HTTP.Timeout, false,
                                     [&](long status, std::string_view data) -> bool {
                                       // An error answer is collected here and kept away from `w`,
                                       // so its text does not end up in the caller's ledger.
                                       if (status >= 400) {
                                         // Cannot wrap below zero, as at most `room` bytes are
                                         // added each time. With a limit of 100 and 90 bytes held,
                                         // room is 10: a piece of 25 adds 10 and returns false,
                                         // while a piece of exactly 10 fits and returns true.
                                         std::size_t room = kLedgerErrorLimit - errorBody.size();
                                         errorBody.append(data.substr(0, room));
                                         return data.size() <= room;
                                       }
                                       if (auto st = w(data); !st) {
                                         // Kept so that the caller gets the writer's own error,
                                         // not merely the news that the exchange ended early.
                                         writeErr = std::move(st).error();
                                         return false;
                                       }
                                       return true;
                                     });
  // The order of the checks from here on decides which error wins. Without an answer there is no
  // status to judge, so this comes first; the cause is wrapped, with "no answer" standing in if
  // the exchange gave none.
  if (!outcome.answered) {
    base::Error cause = outcome.err.value_or(base::Error("no answer"));
    return base::Fail(base::Error::Wrap("cannot reach " + BaseURL + ": " + cause.message(), cause));
  }
  // A redirect's status is below 400, so the next check would let it through; its text is in
  // redirectBody, not errorBody.
  if (outcome.refusedRedirect) return base::Fail(errorFrom(outcome.status, outcome.redirectBody));
  // Placed ahead of outcome.err so that a server error whose body was cut at the limit is still
  // reported as the server's error.
  if (outcome.status >= 400) return base::Fail(errorFrom(outcome.status, errorBody));
  if (writeErr) return base::Fail(*writeErr);
  // The answer began well but the exchange failed later. Pieces already given to `w` are not taken
  // back, so on any failure the caller must treat its output as possibly incomplete.
  if (outcome.err) return base::Fail(*outcome.err);
  return {};
}

}  // namespace zorvan::api
