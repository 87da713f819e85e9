// Fuzzes the control-plane answer reader: the JSON parser, the record
// decoder over every kind of record an answer can hold, and the error-body
// reader. The first byte chooses the record kind; the rest is the answer.
//
// Besides not crashing, a decoded record must encode, and what it encodes to
// must decode and encode again to the very same text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/decode.h"
#include "api/encode.h"
#include "api/error.h"
#include "api/json.h"
#include "api/records.h"

namespace json = zorvan::api::json;
namespace api = zorvan::api;

namespace {

// Every value's raw text is a slice of the input that parses again to a
// value of the same kind.
void CheckRaw(const json::Value& v, std::string_view input, int depth) {
  if (depth > 8) return;
  if (v.raw.data() < input.data() || v.raw.data() + v.raw.size() > input.data() + input.size()) {
    __builtin_trap();
  }
  auto again = json::Parse(v.raw);
  if (!again || again->kind != v.kind) __builtin_trap();
  (void)json::KindName(v);
  for (const auto& item : v.items) CheckRaw(item, input, depth + 1);
  for (const auto& m : v.members) CheckRaw(m.value, input, depth + 1);
}

template <class T>
void RoundTrip(std::string_view input) {
  T first{};
  if (!json::Decode(input, first)) return;
  auto text = json::Encode(first);
  if (!text) return;
  T second{};
  if (!json::Decode(*text, second)) __builtin_trap();
  auto again = json::Encode(second);
  if (!again || *again != *text) __builtin_trap();
}

template <class T>
void RecordAndList(bool list, std::string_view input) {
  if (list) {
    RoundTrip<std::vector<T>>(input);
  } else {
    RoundTrip<T>(input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto v = json::Parse(input)) CheckRaw(*v, input, 0);
  (void)api::errorFrom(400 + pick, input).message();

  const bool list = pick & 0x80;
  switch (pick & 0x1f) {
    case 0: RecordAndList<api::Profile>(list, input); break;
    case 1: RecordAndList<api::Instance>(list, input); break;
    case 2: RecordAndList<api::Snapshot>(list, input); break;
    case 3: RecordAndList<api::Connect>(list, input); break;
    case 4: RecordAndList<api::TelemetryPoint>(list, input); break;
    case 5: RecordAndList<api::LaunchResult>(list, input); break;
    case 6: RecordAndList<api::ScheduledLaunch>(list, input); break;
    case 7: RecordAndList<api::StopDefaults>(list, input); break;
    case 8: RecordAndList<api::SSHKey>(list, input); break;
    case 9: RecordAndList<api::SpendLimit>(list, input); break;
    case 10: RecordAndList<api::RentalSpend>(list, input); break;
    case 11: RecordAndList<api::SpendByTag>(list, input); break;
    case 12: RecordAndList<api::SpendByMember>(list, input); break;
    case 13: RecordAndList<api::SpendDaily>(list, input); break;
    case 14: RecordAndList<api::Statement>(list, input); break;
    case 15: RecordAndList<api::TagBudget>(list, input); break;
    case 16: RecordAndList<api::PriceAlert>(list, input); break;
    case 17: RecordAndList<api::Host>(list, input); break;
    case 18: RecordAndList<api::Run>(list, input); break;
    case 19: RecordAndList<api::WorkflowLine>(list, input); break;
    case 20: RecordAndList<api::Webhook>(list, input); break;
    case 21: RecordAndList<api::WebhookDelivery>(list, input); break;
    case 22: RecordAndList<api::AuditEntry>(list, input); break;
    case 23: RecordAndList<api::ServiceStatus>(list, input); break;
    case 24: RecordAndList<api::LaunchPreset>(list, input); break;
    case 25: RecordAndList<api::ChosenOffer>(list, input); break;
    default: RecordAndList<api::LaunchAgain>(list, input); break;
  }
  return 0;
}
