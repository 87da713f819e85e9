// The control plane's records: one plain struct per JSON object it answers
// with. Nullable members are std::optional; money and times are kept as the
// text received. Fields() lists each member's JSON key in declared order (see
// decode.h); LaunchRequest is also encoded as a request body (encode.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"

namespace zorvan::api {

using json::kOmitEmpty;

// The signed-in account (GET /v1/me).
struct Profile {
  std::string AccountID;
  std::string Name;
  std::string Balance;  // decimal dollars as received, such as 12.50

  // The visitor gets each key with a reference to the member, so the same listing can serve to
  // fill the struct or to read it. A new member must be added here as well: one left out is not
  // passed to any visitor.
  template <class V>
  void Fields(V& v) {
    v("account_id", AccountID);
    v("name", Name);
    v("balance", Balance);
  }
};

// Rentals.

struct Instance {
  std::string ID;
  // Plain text, not an enum, so a state unknown to this client still fits; code that compares it
  // needs a branch for other values.
  std::string State;
  std::string Image;
  std::string HostID;
  std::optional<std::string> AgreedPricePerHour;
  std::string CreatedAt;
  std::optional<std::string> StartedAt;
  std::optional<std::string> EndedAt;
  std::optional<std::string> ErrorMessage;
  // Empty is distinct from 0 here, and value_or(0) would merge the two.
  std::optional<std::int64_t> IdleStopMinutes;
  std::optional<std::string> StopAt;
  std::optional<std::string> SpendCap;
  bool AutoStopSnapshot = false;
  std::optional<std::string> Name;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("state", State);
    v("image", Image);
    v("host_id", HostID);
    v("agreed_price_per_hour", AgreedPricePerHour);
    v("created_at", CreatedAt);
    v("started_at", StartedAt);
    v("ended_at", EndedAt);
    v("error_message", ErrorMessage);
    v("idle_stop_minutes", IdleStopMinutes);
    v("stop_at", StopAt);
    v("spend_cap", SpendCap);
    v("auto_stop_snapshot", AutoStopSnapshot);
    v("name", Name);
  }
};

// The instance link and the size are both optional, so test each before use.
struct Snapshot {
  std::string ID;
  std::optional<std::string> InstanceID;
  std::string State;
  // Needs 64 bits: 3 GiB is 3221225472 bytes, past the largest signed 32-bit value.
  std::optional<std::int64_t> SizeBytes;
  std::string CreatedAt;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("instance_id", InstanceID);
    v("state", State);
    v("size_bytes", SizeBytes);
    v("created_at", CreatedAt);
  }
};

// The WireGuard peer of a Connect description.
struct Tunnel {
  std::string RenterAddress;
  std::string ServerPublicKey;
  std::string Endpoint;
  // A single string, left unsplit however many ranges it names.
  std::string AllowedIPs;
  // The initial 0 equals WireGuard's own setting for persistent keepalive turned off.
  std::int64_t KeepaliveSeconds = 0;

  template <class V>
  void Fields(V& v) {
    v("renter_address", RenterAddress);
    v("server_public_key", ServerPublicKey);
    v("endpoint", Endpoint);
    v("allowed_ips", AllowedIPs);
    v("keepalive_seconds", KeepaliveSeconds);
  }
};

// The SSH target of a Connect description.
struct SSH {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;

  template <class V>
  void Fields(V& v) {
    v("host", Host);
    v("port", Port);
    v("user", User);
  }
};

// How to reach one instance. Nothing in the struct ties Ready to Tunnel or SSH, so test the
// optional you need before reading it and do not infer it from the flag.
struct Connect {
  std::string InstanceID;
  std::string State;
  bool Ready = false;
  // The api:: qualifier is needed because the member has the same name as its type; unqualified,
  // the name would change meaning inside the class, which compilers may reject. SSH below needs it
  // for the same reason.
  std::optional<api::Tunnel> Tunnel;
  std::optional<api::SSH> SSH;
  std::optional<std::string> Detail;

  template <class V>
  void Fields(V& v) {
    v("instance_id", InstanceID);
    v("state", State);
    v("ready", Ready);
    v("tunnel", Tunnel);
    v("ssh", SSH);
    v("detail", Detail);
  }
};

// One reading of one device at one time. Readings of several devices differ by DeviceIndex, so
// group by it before treating points as a series.
struct TelemetryPoint {
  std::string SampledAt;
  std::int64_t DeviceIndex = 0;
  // Optional, so a sample without a reading stays distinct from one that reads 0.
  std::optional<std::string> GPUUtil;

  template <class V>
  void Fields(V& v) {
    v("sampled_at", SampledAt);
    v("device_index", DeviceIndex);
    v("gpu_util", GPUUtil);
  }
};

// Launching.

struct LaunchRequest {
  std::string Image;
  std::vector<std::string> Command;
  std::int64_t GPUCount = 0;
  std::string GPUModelCode;
  std::vector<std::string> Regions;
  // An empty optional means unset here, while MemoryMB and DiskGB are plain integers whose only
  // unset value is their starting 0.
  std::optional<std::int64_t> MinVramGB;
  std::optional<std::string> MaxPricePerHour;
  std::vector<std::string> ConnectMethods;
  std::string WGUserPublicKey;
  std::string SSHPublicKey;
  std::string RestoreSnapshotID;
  std::string Name;
  std::vector<std::string> Tags;
  std::vector<std::string> Entrypoint;
  std::int64_t MemoryMB = 0;
  std::int64_t DiskGB = 0;
  std::optional<std::int64_t> IdleStopMinutes;
  std::optional<std::string> SpendCap;
  bool AutoStopSnapshot = false;

  template <class V>
  void Fields(V& v) {
    v("image", Image);
    // kOmitEmpty marks members an encoder may leave out when empty. Image, gpu_count,
    // connect_methods and wg_user_public_key are listed without it, so their starting values carry
    // no such mark; set them before sending.
    v("command", Command, kOmitEmpty);
    v("gpu_count", GPUCount);
    v("gpu_model_code", GPUModelCode, kOmitEmpty);
    v("regions", Regions, kOmitEmpty);
    v("min_vram_gb", MinVramGB, kOmitEmpty);
    v("max_price_per_hour", MaxPricePerHour, kOmitEmpty);
    v("connect_methods", ConnectMethods);
    v("wg_user_public_key", WGUserPublicKey);
    v("ssh_public_key", SSHPublicKey, kOmitEmpty);
    v("restore_snapshot_id", RestoreSnapshotID, kOmitEmpty);
    v("name", Name, kOmitEmpty);
    v("tags", Tags, kOmitEmpty);
    v("entrypoint", Entrypoint, kOmitEmpty);
    v("memory_mb", MemoryMB, kOmitEmpty);
    v("disk_gb", DiskGB, kOmitEmpty);
    v("idle_stop_minutes", IdleStopMinutes, kOmitEmpty);
    v("spend_cap", SpendCap, kOmitEmpty);
    v("auto_stop_snapshot", AutoStopSnapshot, kOmitEmpty);
  }
};

// The offer that a launch took (member `chosen` of LaunchResult).
struct ChosenOffer {
  std::string Name;
  std::string RegionCode;
  std::string PricePerHour;

  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("region_code", RegionCode);
    v("price_per_hour", PricePerHour);
  }
};

// Both nested records are held by value, so they exist even before anything is filled in; an empty
// Instance.ID is what tells an unfilled result apart.
struct LaunchResult {
  api::Instance Instance;
  ChosenOffer Chosen;
  bool Replayed = false;

  template <class V>
  void Fields(V& v) {
    v("instance", Instance);
    v("chosen", Chosen);
    v("replayed", Replayed);
  }
};

// Request has the same type that is sent to launch, so it can be edited and sent without copying
// members one by one. NotRepeated stands beside it, not inside, so code that passes on only
// Request drops that list.
struct LaunchAgain {
  std::string InstanceID;
  LaunchRequest Request;
  std::optional<std::string> RanIn;
  std::vector<std::string> NotRepeated;

  template <class V>
  void Fields(V& v) {
    v("instance_id", InstanceID);
    v("request", Request);
    v("ran_in", RanIn);
    v("not_repeated", NotRepeated);
  }
};

// Name and Request.Name are separate: the first belongs to the preset, the second travels inside
// the launch request. Changing one leaves the other as it was.
struct LaunchPreset {
  std::string ID;
  std::string Name;
  LaunchRequest Request;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("request", Request);
  }
};

// InstanceID and Failure are independent optionals; the struct does not force exactly one to be
// set. An empty InstanceID alone therefore does not prove a failure, so look at State and Failure
// too.
struct ScheduledLaunch {
  std::string ID;
  std::string StartAt;
  std::string State;
  // Generic JSON where LaunchPreset has a LaunchRequest, so there are no typed members to rely on
  // and a reader must cope with a key that is not there.
  json::Object Request = json::Object::object();  // read by name, gpu_model_code, gpu_count, image
  std::optional<std::string> InstanceID;
  std::optional<std::string> Failure;
  std::optional<std::string> WaitUntil;
  std::int64_t Attempts = 0;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("start_at", StartAt);
    v("state", State);
    v("request", Request);
    v("instance_id", InstanceID);
    v("failure", Failure);
    v("wait_until", WaitUntil);
    v("attempts", Attempts);
  }
};

// Account and settings.

struct StopDefaults {
  // These first three members have the same types and keys as in Instance and LaunchRequest, so
  // values can be copied across unchanged.
  std::optional<std::int64_t> IdleStopMinutes;
  std::optional<std::string> SpendCap;
  bool AutoStopSnapshot = false;
  // Raw text keeps apart two cases that an optional integer would merge: empty text gives 120 in
  // WarnMinutes, while the text null gives 0. A quoted "30" also gives 0, since parsing fails at
  // the quote, and -5 is returned as -5.
  json::Raw LowCreditWarnMinutes;

  // Minutes of remaining balance below which to warn: 120 when the member is
  // absent (or only white space), the number when it is a whole number, and 0
  // for null or any other value.
  std::int64_t WarnMinutes() const;

  template <class V>
  void Fields(V& v) {
    v("idle_stop_minutes", IdleStopMinutes);
    v("spend_cap", SpendCap);
    v("auto_stop_snapshot", AutoStopSnapshot);
    v("low_credit_warn_minutes", LowCreditWarnMinutes);
  }
};

// Holds the public half only; there is no member for a private key. Nothing here checks that
// Fingerprint and KeyType agree with PublicKey.
struct SSHKey {
  std::string ID;
  std::string Name;
  std::string PublicKey;
  std::string Fingerprint;
  std::string KeyType;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("public_key", PublicKey);
    v("fingerprint", Fingerprint);
    v("key_type", KeyType);
  }
};

// PeriodSpent is present even when Limit is empty, so a remaining amount exists only with a limit:
// 50.00 less 12.50 spent leaves 37.50.
struct SpendLimit {
  std::optional<std::string> Limit;
  std::string PeriodSpent;
  std::string Period;
  std::string PeriodStart;

  template <class V>
  void Fields(V& v) {
    v("limit", Limit);
    v("period_spent", PeriodSpent);
    v("period", Period);
    v("period_start", PeriodStart);
  }
};

// Money.

struct RentalSpend {
  std::string InstanceID;
  // Parse to a decimal or integer form before adding amounts: in double, 0.1 + 0.2 does not equal
  // 0.3.
  std::string Amount;

  template <class V>
  void Fields(V& v) {
    v("instance_id", InstanceID);
    v("amount", Amount);
  }
};

struct TagSpend {
  std::string Tag;
  std::string Amount;
  std::int64_t Rentals = 0;

  template <class V>
  void Fields(V& v) {
    v("tag", Tag);
    v("amount", Amount);
    v("rentals", Rentals);
  }
};

// Untagged spending stands beside the list, so a sum over Tags leaves it out. A launch can carry
// several tags, so do not assume the entries add up to Total either.
struct SpendByTag {
  std::vector<TagSpend> Tags;
  std::string Total;
  std::string Untagged;

  template <class V>
  void Fields(V& v) {
    v("tags", Tags);
    v("total", Total);
    v("untagged", Untagged);
  }
};

// UserID is the one identifier here that is not optional: match on it, and fall back to it for
// display when Email is empty.
struct MemberSpend {
  std::string UserID;
  std::optional<std::string> Email;
  std::optional<std::string> Role;
  std::string Amount;
  std::int64_t Rentals = 0;
  bool IsYou = false;

  template <class V>
  void Fields(V& v) {
    v("user_id", UserID);
    v("email", Email);
    v("role", Role);
    v("amount", Amount);
    v("rentals", Rentals);
    v("is_you", IsYou);
  }
};

// As with Untagged in SpendByTag, Unattributed is not an entry of the list and has to be shown
// separately.
struct SpendByMember {
  std::vector<MemberSpend> Members;
  std::string Total;
  std::string Unattributed;

  template <class V>
  void Fields(V& v) {
    v("members", Members);
    v("total", Total);
    v("unattributed", Unattributed);
  }
};

// The fixed-width date sorts in time order as plain text. Because the day is UTC, it can differ
// from the user's local day.
struct SpendDay {
  std::string Date;  // YYYY-MM-DD, a UTC day
  std::string Spent;
  std::int64_t Seconds = 0;

  template <class V>
  void Fields(V& v) {
    v("date", Date);
    v("spent", Spent);
    v("seconds", Seconds);
  }
};

struct SpendDaily {
  std::vector<SpendDay> Days;
  std::string Total;

  template <class V>
  void Fields(V& v) {
    v("days", Days);
    v("total", Total);
  }
};

// One element of Statement's by_rental.
struct StatementRental {
  std::string InstanceID;
  // When empty, InstanceID is what remains to label the row.
  std::optional<std::string> Name;
  std::string Amount;

  template <class V>
  void Fields(V& v) {
    v("instance_id", InstanceID);
    v("name", Name);
    v("amount", Amount);
  }
};

struct Statement {
  std::string Month;
  std::string OpeningBalance;
  std::string ClosingBalance;
  // A map, so kinds iterate in key order and not as received; a new kind needs no change to this
  // struct.
  std::map<std::string, std::string> ByKind;
  std::vector<StatementRental> ByRental;

  template <class V>
  void Fields(V& v) {
    v("month", Month);
    v("opening_balance", OpeningBalance);
    v("closing_balance", ClosingBalance);
    v("by_kind", ByKind);
    v("by_rental", ByRental);
  }
};

// MonthlyLimit is not optional, unlike SpendLimit::Limit, so a budget without a limit has no form
// of its own. Compare the two amounts as numbers: as text, 9.00 sorts after 10.00.
struct TagBudget {
  std::string Tag;
  std::string MonthlyLimit;
  std::string SpentThisPeriod;

  template <class V>
  void Fields(V& v) {
    v("tag", Tag);
    v("monthly_limit", MonthlyLimit);
    v("spent_this_period", SpentThisPeriod);
  }
};

// Cheapest is optional and not tied to Matching, so test Cheapest itself before printing a price.
struct PriceAlert {
  std::string ID;
  std::string GPUModelCode;
  std::string DisplayName;
  std::optional<std::string> RegionCode;
  std::string MaxPricePerHour;
  std::optional<std::string> MatchedSince;
  std::int64_t Matching = 0;
  std::optional<std::string> Cheapest;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("gpu_model_code", GPUModelCode);
    v("display_name", DisplayName);
    v("region_code", RegionCode);
    v("max_price_per_hour", MaxPricePerHour);
    v("matched_since", MatchedSince);
    v("matching", Matching);
    v("cheapest", Cheapest);
  }
};

// Lending.

struct HostListing {
  // Three states: true, false and not given. Testing the optional itself only asks whether a value
  // is there, so a received false would pass; read the contained value.
  std::optional<bool> Active;
  std::optional<std::string> FloorPricePerHour;
  std::optional<std::string> PausedUntil;

  template <class V>
  void Fields(V& v) {
    v("active", Active);
    v("floor_price_per_hour", FloorPricePerHour);
    v("paused_until", PausedUntil);
  }
};

// Listing is held by value and so is present for every host; a missing listing can show only as
// its three members being empty.
struct Host {
  std::string HostID;
  std::string Name;
  std::string Status;
  std::optional<std::string> LastHeartbeatAt;
  std::optional<std::string> RentedSince;
  std::optional<std::string> RentedPricePerHour;
  std::int64_t LiveInstances = 0;
  std::string Earned;
  HostListing Listing;

  template <class V>
  void Fields(V& v) {
    v("host_id", HostID);
    v("name", Name);
    v("status", Status);
    v("last_heartbeat_at", LastHeartbeatAt);
    v("rented_since", RentedSince);
    v("rented_price_per_hour", RentedPricePerHour);
    v("live_instances", LiveInstances);
    v("earned", Earned);
    v("listing", Listing);
  }
};

// Workflows.

struct RunLine {
  std::string ID;
  // Optional while WorkflowName is not, so a run can be labelled by name even when there is no
  // workflow id to look up.
  std::optional<std::string> WorkflowID;
  std::string WorkflowName;
  std::string State;
  std::optional<std::string> Failure;
  std::optional<std::string> SpendCap;
  std::string Spent;
  std::string CreatedAt;
  std::optional<std::string> EndedAt;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("workflow_id", WorkflowID);
    v("workflow_name", WorkflowName);
    v("state", State);
    v("failure", Failure);
    v("spend_cap", SpendCap);
    v("spent", Spent);
    v("created_at", CreatedAt);
    v("ended_at", EndedAt);
  }
};

// Steps is a count here, while Run::Steps is the list itself. LastRun stores its value in place,
// which is why RunLine has to be defined in full above.
struct WorkflowLine {
  std::string ID;
  std::string Name;
  std::int64_t Steps = 0;
  std::string UpdatedAt;
  std::optional<RunLine> LastRun;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("steps", Steps);
    v("updated_at", UpdatedAt);
    v("last_run", LastRun);
  }
};

// Error belongs to one shard, while RunStep and RunLine each have their own Failure; explaining a
// failed run may mean looking at all three levels.
struct RunShard {
  std::int64_t ShardIndex = 0;
  std::string State;
  std::optional<std::string> InstanceID;
  std::optional<std::string> Error;
  std::optional<std::string> StartedAt;
  std::optional<std::string> EndedAt;
  std::string Spent;

  template <class V>
  void Fields(V& v) {
    v("shard_index", ShardIndex);
    v("state", State);
    v("instance_id", InstanceID);
    v("error", Error);
    v("started_at", StartedAt);
    v("ended_at", EndedAt);
    v("spent", Spent);
  }
};

// ShardCount is received on its own, not computed from Shards. Loop over Shards.size(): with a
// count of 4 and 2 entries, counting up to ShardCount would read past the end.
struct RunStep {
  std::string Key;
  std::optional<std::string> Name;
  std::string Kind;
  std::int64_t ShardCount = 0;
  std::optional<std::string> Card;
  std::string State;
  bool Reused = false;
  std::optional<std::string> Failure;
  std::string Spent;
  std::vector<RunShard> Shards;

  template <class V>
  void Fields(V& v) {
    v("key", Key);
    v("name", Name);
    v("kind", Kind);
    v("shard_count", ShardCount);
    v("card", Card);
    v("state", State);
    v("reused", Reused);
    v("failure", Failure);
    v("spent", Spent);
    v("shards", Shards);
  }
};

// A run with its steps: every member of RunLine at the top level of the
// same object, then steps.
struct Run : RunLine {
  std::vector<RunStep> Steps;

  template <class V>
  void Fields(V& v) {
    // This Fields hides the inherited one, so the call must name RunLine; a bare Fields(v) would
    // call itself without end. Calling it first keeps the inherited members ahead of steps.
    RunLine::Fields(v);
    v("steps", Steps);
  }
};

// Webhooks.

struct Webhook {
  std::string ID;
  std::string URL;
  std::vector<std::string> Events;
  bool Active = false;
  // Success and failure times are kept side by side, so a set LastFailureAt does not by itself
  // mean the latest delivery failed; compare it with this one.
  std::optional<std::string> LastSuccessAt;
  std::optional<std::string> LastFailureAt;
  std::optional<std::string> LastError;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("url", URL);
    v("events", Events);
    v("active", Active);
    v("last_success_at", LastSuccessAt);
    v("last_failure_at", LastFailureAt);
    v("last_error", LastError);
  }
};

// ID is a number here but text in Webhook, so the two cannot be compared directly. There is no
// state member: the outcome has to be worked out from which of the optional times are set.
struct WebhookDelivery {
  std::int64_t ID = 0;
  std::string EventType;
  std::int64_t Attempts = 0;
  std::string CreatedAt;
  std::optional<std::string> DeliveredAt;
  std::optional<std::string> FailedAt;
  std::optional<std::string> NextAttemptAt;
  // Empty when there is no status to report, which stays distinct from a number.
  std::optional<std::int64_t> LastStatus;
  std::optional<std::string> LastError;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("event_type", EventType);
    v("attempts", Attempts);
    v("created_at", CreatedAt);
    v("delivered_at", DeliveredAt);
    v("failed_at", FailedAt);
    v("next_attempt_at", NextAttemptAt);
    v("last_status", LastStatus);
    v("last_error", LastError);
  }
};

// Audit.

struct AuditEntry {
  std::int64_t ID = 0;
  std::string Action;
  std::optional<std::string> Target;
  // Generic JSON with no fixed members, so look keys up by name and accept that one may be
  // missing.
  json::Object Meta = json::Object::object();
  std::string CreatedAt;
  // An entry can lack an actor, so test ActorID and ActorEmail separately before display.
  std::optional<std::string> ActorID;
  std::optional<std::string> ActorEmail;
  bool IsYou = false;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("action", Action);
    v("target", Target);
    v("meta", Meta);
    v("created_at", CreatedAt);
    v("actor_id", ActorID);
    v("actor_email", ActorEmail);
    v("is_you", IsYou);
  }
};

// Service status.

// The latest check of a StatusComponent (member `current`).
struct StatusCheck {
  bool OK = false;
  std::string CheckedAt;
  std::optional<std::string> Detail;
  // Independent of OK: a check can have passed and yet not be fresh, so showing OK alone could
  // present an old result as current.
  bool Fresh = false;

  template <class V>
  void Fields(V& v) {
    v("ok", OK);
    v("checked_at", CheckedAt);
    v("detail", Detail);
    v("fresh", Fresh);
  }
};

// OK is a count here, not a flag as in StatusCheck. With 95 OK, 100 Checks and 120 Expected, 95%
// of the checks made passed but about 79% of those expected. All three start at 0, so guard the
// division.
struct StatusDay {
  std::string Date;
  std::int64_t Checks = 0;
  std::int64_t OK = 0;
  std::int64_t Expected = 0;

  template <class V>
  void Fields(V& v) {
    v("date", Date);
    v("checks", Checks);
    v("ok", OK);
    v("expected", Expected);
  }
};

struct StatusComponent {
  std::string Key;
  std::string Label;
  // May be empty while Days has entries, so history can be shown without a latest check.
  std::optional<StatusCheck> Current;
  std::vector<StatusDay> Days;

  template <class V>
  void Fields(V& v) {
    v("key", Key);
    v("label", Label);
    v("current", Current);
    v("days", Days);
  }
};

// WindowDays applies to the whole answer and is not tied to the length of each component's Days,
// so size a chart from one and index from the other.
struct ServiceStatus {
  std::vector<StatusComponent> Components;
  std::int64_t WindowDays = 0;
  std::optional<std::string> CollectingSince;

  template <class V>
  void Fields(V& v) {
    v("components", Components);
    v("window_days", WindowDays);
    v("collecting_since", CollectingSince);
  }
};

}  // namespace zorvan::api
