// A small program that makes one control-plane request through api::Client,
// so that end-to-end tests can drive every endpoint method against the
// sandbox control plane.
//
//   api_driver METHOD [ARGS...]
//
// The base URL comes from ZORVAN_API and the key from ZORVAN_API_KEY (unset:
// no key). On success the result is written to standard output as compact
// JSON (the ledger streams its CSV there instead; methods without a result
// print nothing; a JSON argument may be given as @FILE). On failure: "error: <text>" on standard error, then lines
// "status: N" (an api::Error), "reach: yes" (a reachError) and "canceled: yes"
// (the context's cancellation in the chain), exit status 1. Usage errors exit
// with status 2. SIGINT and SIGTERM cancel the request's context.
// API_DRIVER_TIMEOUT_MS replaces the client's 30-second time-out.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/context.h"

namespace {

using namespace zorvan;
using Args = std::vector<std::string>;

template <class T>
base::Status Print(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  auto text = api::json::Encode(*r);
  if (!text) return std::unexpected(text.error());
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  return {};
}

// A JSON argument: the text itself, or "@PATH" for the content of a file.
template <class T>
T Parsed(const std::string& arg) {
  std::string text = arg;
  if (!arg.empty() && arg[0] == '@') {
    std::ifstream in(arg.substr(1), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  T v{};
  if (auto st = api::json::Decode(text, v); !st) {
    std::fprintf(stderr, "bad JSON argument: %s\n", st.error().message().c_str());
    std::exit(2);
  }
  return v;
}

api::Time Unix(const std::string& s) {
  return api::Time{} + std::chrono::seconds(std::stoll(s));
}

struct Method {
  std::size_t args;
  std::function<base::Status(const api::Client&, const base::Context&, const Args&)> run;
};

std::map<std::string, Method> Methods() {
  using C = const api::Client&;
  using X = const base::Context&;
  using A = const Args&;
  return {
      {"Me", {0, [](C c, X x, A) { return Print(c.Me(x)); }}},
      {"Instances", {0, [](C c, X x, A) { return Print(c.Instances(x)); }}},
      {"Stop", {1, [](C c, X x, A a) { return Print(c.Stop(x, a[0])); }}},
      {"SetStops", {2, [](C c, X x, A a) { return Print(c.SetStops(x, a[0], Parsed<api::Object>(a[1]))); }}},
      {"Connect", {1, [](C c, X x, A a) { return Print(c.Connect(x, a[0])); }}},
      {"Telemetry", {2, [](C c, X x, A a) { return Print(c.Telemetry(x, a[0], std::stoll(a[1]))); }}},
      {"Snapshots", {0, [](C c, X x, A) { return Print(c.Snapshots(x)); }}},
      {"Launch", {1, [](C c, X x, A a) { return Print(c.Launch(x, Parsed<api::LaunchRequest>(a[0]))); }}},
      {"LaunchAttempt", {2, [](C c, X x, A a) { return Print(c.LaunchAttempt(x, a[0], Parsed<api::LaunchRequest>(a[1]))); }}},
      {"LaunchAgain", {1, [](C c, X x, A a) { return Print(c.LaunchAgain(x, a[0])); }}},
      {"ScheduleLaunch", {2, [](C c, X x, A a) { return Print(c.ScheduleLaunch(x, a[0], Parsed<api::LaunchRequest>(a[1]))); }}},
      {"WaitForPrice", {2, [](C c, X x, A a) { return Print(c.WaitForPrice(x, a[0], Parsed<api::LaunchRequest>(a[1]))); }}},
      {"ScheduledLaunches", {0, [](C c, X x, A) { return Print(c.ScheduledLaunches(x)); }}},
      {"CancelScheduledLaunch", {1, [](C c, X x, A a) { return Print(c.CancelScheduledLaunch(x, a[0])); }}},
      {"LaunchPresets", {0, [](C c, X x, A) { return Print(c.LaunchPresets(x)); }}},
      {"RemoveLaunchPreset", {1, [](C c, X x, A a) { return c.RemoveLaunchPreset(x, a[0]); }}},
      {"StopDefaults", {0, [](C c, X x, A) { return Print(c.StopDefaults(x)); }}},
      {"SetStopDefaults", {1, [](C c, X x, A a) { return Print(c.SetStopDefaults(x, Parsed<api::Object>(a[0]))); }}},
      {"SSHKeys", {0, [](C c, X x, A) { return Print(c.SSHKeys(x)); }}},
      {"AddSSHKey", {2, [](C c, X x, A a) { return Print(c.AddSSHKey(x, a[0], a[1])); }}},
      {"RemoveSSHKey", {1, [](C c, X x, A a) { return Print(c.RemoveSSHKey(x, a[0])); }}},
      {"SpendLimit", {0, [](C c, X x, A) { return Print(c.SpendLimit(x)); }}},
      {"Status", {0, [](C c, X x, A) { return Print(c.Status(x)); }}},
      {"SpendByRental", {0, [](C c, X x, A) { return Print(c.SpendByRental(x)); }}},
      {"SpendByRentalSince", {1, [](C c, X x, A a) { return Print(c.SpendByRentalSince(x, Unix(a[0]))); }}},
      {"SpendByTag", {1, [](C c, X x, A a) { return Print(c.SpendByTag(x, Unix(a[0]))); }}},
      {"SpendByMember", {1, [](C c, X x, A a) { return Print(c.SpendByMember(x, Unix(a[0]))); }}},
      {"SpendDaily", {1, [](C c, X x, A a) { return Print(c.SpendDaily(x, std::stoll(a[0]))); }}},
      {"Statement", {1, [](C c, X x, A a) { return Print(c.Statement(x, a[0])); }}},
      {"LedgerCSV", {3, [](C c, X x, A a) { return c.LedgerCSV(x, a[0], a[1], a[2], api::FdWriter(STDOUT_FILENO)); }}},
      {"TagBudgets", {0, [](C c, X x, A) { return Print(c.TagBudgets(x)); }}},
      {"SetTagBudget", {2, [](C c, X x, A a) { return Print(c.SetTagBudget(x, a[0], a[1])); }}},
      {"RemoveTagBudget", {1, [](C c, X x, A a) { return c.RemoveTagBudget(x, a[0]); }}},
      {"PriceAlerts", {0, [](C c, X x, A) { return Print(c.PriceAlerts(x)); }}},
      {"AddPriceAlert", {1, [](C c, X x, A a) { return Print(c.AddPriceAlert(x, Parsed<api::Object>(a[0]))); }}},
      {"RemovePriceAlert", {1, [](C c, X x, A a) { return Print(c.RemovePriceAlert(x, a[0])); }}},
      {"Hosts", {0, [](C c, X x, A) { return Print(c.Hosts(x)); }}},
      {"PauseHost", {1, [](C c, X x, A a) { return Print(c.PauseHost(x, a[0], std::nullopt)); }}},
      {"PauseHostUntil", {2, [](C c, X x, A a) { return Print(c.PauseHost(x, a[0], Unix(a[1]))); }}},
      {"Workflows", {0, [](C c, X x, A) { return Print(c.Workflows(x)); }}},
      {"StartRun", {2, [](C c, X x, A a) { return Print(c.StartRun(x, a[0], a[1])); }}},
      {"WorkflowRuns", {0, [](C c, X x, A) { return Print(c.WorkflowRuns(x)); }}},
      {"WorkflowRun", {1, [](C c, X x, A a) { return Print(c.WorkflowRun(x, a[0])); }}},
      {"ApproveRunStep", {2, [](C c, X x, A a) { return Print(c.ApproveRunStep(x, a[0], a[1])); }}},
      {"StopRun", {1, [](C c, X x, A a) { return Print(c.StopRun(x, a[0])); }}},
      {"ResumeRun", {1, [](C c, X x, A a) { return Print(c.ResumeRun(x, a[0])); }}},
      {"Webhooks", {0, [](C c, X x, A) { return Print(c.Webhooks(x)); }}},
      {"WebhookDeliveries", {1, [](C c, X x, A a) { return Print(c.WebhookDeliveries(x, a[0])); }}},
      {"AuditFor", {1, [](C c, X x, A a) { return Print(c.AuditFor(x, a[0])); }}},
      // The request operations themselves. "get" decodes the answer as any
      // JSON value and prints its length; "get-none" asks for no destination.
      {"get", {1, [](C c, X x, A a) -> base::Status {
         api::json::Raw raw;
         if (auto st = c.get(x, a[0], api::Into(raw)); !st) return st;
         std::printf("%zu\n", raw.text.size());
         return {};
       }}},
      {"get-none", {1, [](C c, X x, A a) { return c.get(x, a[0], nullptr); }}},
      // send METHOD PATH BODY: BODY is JSON text sent as a free value ("-" for none).
      {"send", {3, [](C c, X x, A a) -> base::Status {
         api::json::Raw out;
         base::Status st = a[2] == "-" ? c.send(x, a[0], a[1], nullptr, api::Into(out))
                                       : c.send(x, a[0], a[1], Parsed<api::Object>(a[2]), api::Into(out));
         if (!st) return st;
         std::printf("%s\n", out.text.c_str());
         return {};
       }}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  base::Context ctx = base::SignalContext();
  auto methods = Methods();
  if (argc < 2 || !methods.count(argv[1])) {
    std::fprintf(stderr, "usage: api_driver METHOD [ARGS...]\n");
    return 2;
  }
  const Method& m = methods.at(argv[1]);
  Args args(argv + 2, argv + argc);
  if (args.size() != m.args) {
    std::fprintf(stderr, "%s takes %zu arguments\n", argv[1], m.args);
    return 2;
  }
  const char* base = std::getenv("ZORVAN_API");
  const char* key = std::getenv("ZORVAN_API_KEY");
  api::Client client = api::New(base ? base : "", key ? key : "");
  // Tests of the overall time-out shorten it here rather than wait 30 s.
  if (const char* ms = std::getenv("API_DRIVER_TIMEOUT_MS")) {
    client.HTTP.Timeout = std::chrono::milliseconds(std::atoll(ms));
  }
  base::Status st = m.run(client, ctx, args);
  std::fflush(stdout);
  int rc = 0;
  if (!st) {
    const base::Error& err = st.error();
    std::fprintf(stderr, "error: %s\n", err.message().c_str());
    if (const api::Error* e = err.As<api::Error>()) {
      std::fprintf(stderr, "status: %lld\n", static_cast<long long>(e->Status));
    }
    if (err.Is<api::reachError>()) std::fprintf(stderr, "reach: yes\n");
    if (err.Is<base::Canceled>()) std::fprintf(stderr, "canceled: yes\n");
    rc = 1;
  }
  base::ReleaseSignalContext();
  return rc;
}
