// The control-plane client: the program's only road to the control plane.
//
// A Client is made by New and read-only afterwards; its requests go one after
// another through one HTTP connection pool (kept-alive connections, HTTP/2
// where offered, proxies from the environment, certificates checked against
// the system trust store, compressed answers unpacked, http and https only,
// redirects followed by our own rules). Every request is bound to a Context:
// its end cancels the request at once.
//
// Failures: api::Error (status 400 or more) and api::reachError (no usable
// answer), see error.h; decoding failures come back as the decoder's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/decode.h"
#include "api/encode.h"
#include "api/error.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"

namespace zorvan::api {

using Object = json::Object;
using Time = std::chrono::system_clock::time_point;

// JSON answers are read through this limit; a longer body is cut, silently.
inline constexpr std::size_t kAnswerLimit = 4 << 20;
// The error body of a failed ledger download is read through this limit.
inline constexpr std::size_t kLedgerErrorLimit = 64 << 10;

// Where a successful answer goes: decodes the body, or is empty when the
// answer is not wanted (its body is then not looked at).
using Destination = std::function<base::Status(std::string_view body)>;

// A Destination that decodes into `dst` by the lenient rules of decode.h.
template <class T>
Destination Into(T& dst) {
  return [&dst](std::string_view body) { return json::Decode(body, dst); };
}

// Receives a streamed answer piece by piece; an error stops the download.
using Writer = std::function<base::Status(std::string_view chunk)>;
// A Writer that writes every piece whole to the file descriptor `fd`.
Writer FdWriter(int fd);

// A prepared request.
struct Request {
  base::Context ctx;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::optional<std::string> body;
};

// Refuses a request whose header values hold a line break, which would end
// the header early on the wire: kKeyHoldsControl for the Authorization
// header.
base::Status CheckHeaders(const Request& req);

class Transport;

// The HTTP client of a Client: its connection pool and overall time-out per
// request (connecting, sending, waiting for and reading the answer).
struct HTTPClient {
  std::chrono::milliseconds Timeout{30000};
  std::shared_ptr<Transport> conn;
};

class Client {
 public:
  std::string BaseURL;  // without trailing "/"
  std::string Key;      // may be empty: then no Authorization header
  HTTPClient HTTP;

  // A GET of BaseURL + path.
  base::Status get(const base::Context& ctx, std::string_view path,
                   const Destination& dst) const;

  // A request with a JSON body (nullptr encodes as null) and no idempotency key.
  template <class B>
  base::Status send(const base::Context& ctx, std::string_view method, std::string_view path,
                    const B& body, const Destination& dst) const {
    return sendKeyed(ctx, method, path, "", body, dst);
  }
  template <class B>
  base::Status post(const base::Context& ctx, std::string_view path, const B& body,
                    const Destination& dst) const {
    return send(ctx, "POST", path, body, dst);
  }
  // A request with a JSON body, Content-Type application/json, and the header
  // Idempotency-Key when `key` is not empty.
  template <class B>
  base::Status sendKeyed(const base::Context& ctx, std::string_view method,
                         std::string_view path, std::string_view key, const B& body,
                         const Destination& dst) const {
    auto encoded = json::Encode(body);
    if (!encoded) return std::unexpected(std::move(encoded).error());
    return sendBytes(ctx, method, path, key, std::move(*encoded), dst);
  }

  // Sends a prepared request and reads its answer: status 400 or more is an
  // api::Error, no usable answer a reachError, otherwise the body (read
  // through kAnswerLimit) goes to `dst`.
  base::Status do_(const Request& req, const Destination& dst) const;

  // Account.
  base::Result<Profile> Me(const base::Context& ctx) const;

  // Rentals.
  base::Result<std::vector<Instance>> Instances(const base::Context& ctx) const;
  base::Result<Instance> Stop(const base::Context& ctx, std::string_view id) const;
  base::Result<Instance> SetStops(const base::Context& ctx, std::string_view id,
                                  const Object& changes) const;
  base::Result<api::Connect> Connect(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<TelemetryPoint>> Telemetry(const base::Context& ctx,
                                                      std::string_view id,
                                                      std::int64_t limit) const;
  base::Result<std::vector<Snapshot>> Snapshots(const base::Context& ctx) const;

  // Launching. Launch, ScheduleLaunch and WaitForPrice are retried (withRetries)
  // with one idempotency key across their attempts.
  base::Result<LaunchResult> Launch(const base::Context& ctx, const LaunchRequest& req) const;
  base::Result<LaunchResult> LaunchAttempt(const base::Context& ctx, std::string key,
                                           LaunchRequest req) const;
  base::Result<api::LaunchAgain> LaunchAgain(const base::Context& ctx,
                                             std::string_view id) const;
  // `startAt` / `until`: RFC 3339 text in UTC.
  base::Result<ScheduledLaunch> ScheduleLaunch(const base::Context& ctx,
                                               std::string_view startAt,
                                               const LaunchRequest& req) const;
  base::Result<ScheduledLaunch> WaitForPrice(const base::Context& ctx, std::string_view until,
                                             const LaunchRequest& req) const;
  base::Result<std::vector<ScheduledLaunch>> ScheduledLaunches(const base::Context& ctx) const;
  base::Result<ScheduledLaunch> CancelScheduledLaunch(const base::Context& ctx,
                                                      std::string_view id) const;
  base::Result<std::vector<LaunchPreset>> LaunchPresets(const base::Context& ctx) const;
  base::Status RemoveLaunchPreset(const base::Context& ctx, std::string_view id) const;

  // Account and settings.
  base::Result<api::StopDefaults> StopDefaults(const base::Context& ctx) const;
  base::Result<api::StopDefaults> SetStopDefaults(const base::Context& ctx,
                                                  const Object& changes) const;
  base::Result<std::vector<SSHKey>> SSHKeys(const base::Context& ctx) const;
  base::Result<SSHKey> AddSSHKey(const base::Context& ctx, std::string_view name,
                                 std::string_view publicKey) const;
  base::Result<SSHKey> RemoveSSHKey(const base::Context& ctx, std::string_view id) const;
  base::Result<api::SpendLimit> SpendLimit(const base::Context& ctx) const;
  // GET /status; the status command asks it on a client made with an empty key.
  base::Result<ServiceStatus> Status(const base::Context& ctx) const;

  // Money.
  base::Result<std::vector<RentalSpend>> SpendByRental(const base::Context& ctx) const;
  base::Result<std::vector<RentalSpend>> SpendByRentalSince(const base::Context& ctx,
                                                            Time since) const;
  base::Result<api::SpendByTag> SpendByTag(const base::Context& ctx, Time since) const;
  base::Result<api::SpendByMember> SpendByMember(const base::Context& ctx, Time since) const;
  base::Result<api::SpendDaily> SpendDaily(const base::Context& ctx, std::int64_t days) const;
  base::Result<api::Statement> Statement(const base::Context& ctx, std::string_view month) const;
  // Streams the month's ledger CSV to `w` as it arrives (no size limit).
  base::Status LedgerCSV(const base::Context& ctx, std::string_view month, std::string_view side,
                         std::string_view detail, const Writer& w) const;
  base::Result<std::vector<TagBudget>> TagBudgets(const base::Context& ctx) const;
  base::Result<TagBudget> SetTagBudget(const base::Context& ctx, std::string_view tag,
                                       std::string_view monthlyLimit) const;
  base::Status RemoveTagBudget(const base::Context& ctx, std::string_view tag) const;
  base::Result<std::vector<PriceAlert>> PriceAlerts(const base::Context& ctx) const;
  // `fields`: gpu_model_code, max_price_per_hour and, with a region, region_code.
  base::Result<PriceAlert> AddPriceAlert(const base::Context& ctx, const Object& fields) const;
  base::Result<PriceAlert> RemovePriceAlert(const base::Context& ctx, std::string_view id) const;

  // Lending, workflows, webhooks and audit.
  base::Result<std::vector<Host>> Hosts(const base::Context& ctx) const;
  // Without `until` the pause is lifted ({"until":null}).
  base::Result<HostListing> PauseHost(const base::Context& ctx, std::string_view id,
                                      std::optional<Time> until) const;
  base::Result<std::vector<WorkflowLine>> Workflows(const base::Context& ctx) const;
  base::Result<Run> StartRun(const base::Context& ctx, std::string_view workflowID,
                             std::string_view spendCap) const;
  base::Result<std::vector<RunLine>> WorkflowRuns(const base::Context& ctx) const;
  base::Result<Run> WorkflowRun(const base::Context& ctx, std::string_view runID) const;
  base::Result<Run> ApproveRunStep(const base::Context& ctx, std::string_view runID,
                                   std::string_view stepKey) const;
  base::Result<Run> StopRun(const base::Context& ctx, std::string_view runID) const;
  base::Result<Run> ResumeRun(const base::Context& ctx, std::string_view runID) const;
  base::Result<std::vector<Webhook>> Webhooks(const base::Context& ctx) const;
  base::Result<std::vector<WebhookDelivery>> WebhookDeliveries(const base::Context& ctx,
                                                               std::string_view id) const;
  base::Result<std::vector<AuditEntry>> AuditFor(const base::Context& ctx,
                                                 std::string_view targetID) const;

 private:
  base::Status sendBytes(const base::Context& ctx, std::string_view method,
                         std::string_view path, std::string_view key, std::string body,
                         const Destination& dst) const;
  struct scheduleBody;
  base::Result<ScheduledLaunch> schedule(const base::Context& ctx,
                                         const scheduleBody& body) const;
};

// A Client for `baseURL` (every trailing "/" cut) and `key` (unchanged), with
// a new HTTP client whose time-out is 30 seconds.
Client New(std::string_view baseURL, std::string key);

// "cli-" and 32 lower-case hexadecimal digits from 16 random bytes.
std::string NewIdempotencyKey();

// Whether a failure is worth another attempt: a reachError, or an api::Error
// with status 502, 503 or 504, anywhere along its chain.
bool retryable(const base::Error& err);

// Runs `attempt`, and again after 1 s and after 3 s while it fails with a
// retryable error and `ctx` lives. Returns the last attempt's error, also
// when the context ends during a wait.
base::Status withRetries(const base::Context& ctx, const std::function<base::Status()>& attempt);

// `s` escaped as one URL path segment, and as a query value (form encoding).
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// `t` in UTC as RFC 3339 with whole seconds, such as 2026-10-08T09:00:00Z.
std::string UTCText(Time t);

}  // namespace zorvan::api
