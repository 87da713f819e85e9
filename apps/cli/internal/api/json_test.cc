/*
 * Pins down how JSON answers are read into records and how records are written back, through
 * Decode, Encode, EncodeIndent and Indent. Most tests run a table of inputs, build a fresh record
 * for each case and print the input or case name on failure. Error cases compare a part of the
 * message, so wording around that part may change. The encoding tests compare exact text, which
 * makes member order, omitted members and escapes part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/decode.h"
#include "api/encode.h"
#include "api/records.h"

namespace zorvan::api {
namespace {

// A small record for the indentation test. The order of the calls in Fields is the order of the
// members in the output, and kOmitEmpty drops base_url when it is empty.
struct Config {
  std::string APIKey;
  std::string BaseURL;
  template <class V>
  void Fields(V& v) {
    v("api_key", APIKey);
    v("base_url", BaseURL, json::kOmitEmpty);
  }
};

// Keys match with or without regard to case, and an exact match has no priority: in
// `{"id":"exact","Id":"x"}` both members fill ID and the later one leaves x.
TEST(Decode, MatchesKeysExactlyThenWithoutCase) {
  struct Case {
    std::string input;
    std::string id;
    std::string state;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","state":"running"})", "a", "running"},
      {R"({"ID":"a","STATE":"running"})", "a", "running"},
      // Each key is matched on its own, in order, so the later one wins.
      {R"({"Id":"x","id":"exact"})", "exact", ""},
      {R"({"id":"exact","Id":"x"})", "x", ""},
      {R"({"ID":"first","iD":"last"})", "last", ""},
      {R"({"id":"a","unknown":[1,{"x":null}],"host_idx":"h"})", "a", ""},
      {R"(  {"id":"a"}  )", "a", ""},
  };
  for (const auto& c : cases) {
    // A new record for each case, since a member absent from the input leaves its field alone and
    // an old value would show through.
    Instance got;
    ASSERT_TRUE(json::Decode(c.input, got)) << c.input;
    EXPECT_EQ(got.ID, c.id) << c.input;
    EXPECT_EQ(got.State, c.state) << c.input;
    // Checked for each case because of `host_idx`: an unknown key that merely begins like a known
    // one must not fill a field.
    EXPECT_EQ(got.HostID, "") << c.input;
  }
}

// The fields are filled before decoding, so that the effect of null shows: plain fields keep their
// value, optional ones are reset and lists are emptied.
TEST(Decode, NullHandling) {
  Instance got;
  got.ID = "kept";
  got.Name = "old";
  got.StopAt = "2026-01-01T00:00:00Z";
  got.AutoStopSnapshot = true;
  ASSERT_TRUE(json::Decode(
      R"({"id":null,"name":null,"stop_at":null,"auto_stop_snapshot":null,"idle_stop_minutes":30})",
      got));
  EXPECT_EQ(got.ID, "kept");  // null leaves a plain field as it was
  EXPECT_FALSE(got.Name.has_value());
  EXPECT_FALSE(got.StopAt.has_value());
  // A plain bool follows the same rule as ID, so null does not turn it into false.
  EXPECT_TRUE(got.AutoStopSnapshot);
  ASSERT_TRUE(got.IdleStopMinutes.has_value());
  EXPECT_EQ(*got.IdleStopMinutes, 30);

  Instance blank;
  ASSERT_TRUE(json::Decode(R"({"name":""})", blank));
  ASSERT_TRUE(blank.Name.has_value());  // present but empty: the caller calls it unnamed
  EXPECT_EQ(*blank.Name, "");

  Webhook hook;
  hook.Events = {"x"};
  ASSERT_TRUE(json::Decode(R"({"events":null})", hook));
  EXPECT_TRUE(hook.Events.empty());

  // The rule for lists holds at the top level too: a bare null empties a list that had one
  // element.
  std::vector<Instance> list = {Instance{}};
  ASSERT_TRUE(json::Decode("null", list));
  EXPECT_TRUE(list.empty());

  // An optional record is created when its member is an object and stays unset for null.
  Connect c;
  ASSERT_TRUE(json::Decode(R"({"tunnel":null,"ssh":{"host":"10.0.0.1","port":22,"user":"u"}})", c));
  EXPECT_FALSE(c.Tunnel.has_value());
  ASSERT_TRUE(c.SSH.has_value());
  EXPECT_EQ(c.SSH->Port, 22);
}

// One member of the wrong kind fails the whole decode. The integer cases cover a quoted number, a
// fraction, an exponent and 9223372036854775808, one more than an int64 can hold.
TEST(Decode, WrongKindsFailTheWholeAnswer) {
  struct Case {
    std::string input;
    std::string message;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {R"({"idle_stop_minutes":"30"})", "cannot unmarshal string into field idle_stop_minutes"},
      {R"({"idle_stop_minutes":1.5})", "number 1.5"},
      {R"({"idle_stop_minutes":1e2})", "number 1e2"},
      {R"({"idle_stop_minutes":9223372036854775808})", "number 9223372036854775808"},
      {R"({"agreed_price_per_hour":1.25})", "number 1.25 into field agreed_price_per_hour"},
      {R"({"created_at":0})", "field created_at"},
      {R"({"auto_stop_snapshot":"true"})", "field auto_stop_snapshot of type bool"},
      {R"({"id":{}})", "object into field id"},
      {R"([1])", "array into a value of type record"},
      {R"("x")", "string into a value"},
  };
  for (const auto& c : cases) {
    Instance got;
    auto st = json::Decode(c.input, got);
    ASSERT_FALSE(st) << c.input;
    EXPECT_NE(st.error().message().find(c.message), std::string::npos)
        << c.input << " gave " << st.error().message();
  }
  // Nested and listed records report the path of keys.
  LaunchResult r;
  auto st = json::Decode(R"({"instance":{"idle_stop_minutes":true}})", r);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("instance.idle_stop_minutes"), std::string::npos);
  SpendByTag tags;
  // The second list element holds the bad amount. The path names the keys and not the position in
  // the list, so the text is tags.amount.
  st = json::Decode(R"({"tags":[{"tag":"a","amount":"1.00"},{"tag":"b","amount":2}]})", tags);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("tags.amount"), std::string::npos);
  // The largest and smallest integers still fit.
  Snapshot s;
  // The minus sign is read as part of the number, so this value fits although its positive
  // counterpart does not.
  ASSERT_TRUE(json::Decode(R"({"size_bytes":-9223372036854775808})", s));
  EXPECT_EQ(*s.SizeBytes, INT64_MIN);
}

// The whole text is parsed before a field is set. In `{"id":"a"} x` the id itself is well formed,
// yet the record must stay untouched.
TEST(Decode, InvalidInputFailsBeforeAnyField) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Some messages follow from where the parser stops. In `{"id":01}` the number ends after the 0,
  // so the 1 is reported as a character after the key:value pair; in `{"id":tru}` the '}' stands
  // where the 'e' should be.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"id":"a")", "unexpected end of JSON input"},
      {R"({"id":"a)", "unexpected end of JSON input"},
      {R"({"id":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"id":"a"}{})", "invalid character '{' after top-level value"},
      {R"({"id":'a'})", "invalid character '\\'' looking for beginning of value"},
      {R"({"id":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"id" "a"})", "after object key"},
      {R"([1,])", "looking for beginning of value"},
      {R"({"id":tru})", "in literal true"},
      {R"({"id":-})", "in numeric literal"},
      {R"({"id":01})", "after object key:value pair"},
      {"{\"id\":\"a\tb\"}", "in string literal"},
      {R"({"id":"\x"})", "in string escape code"},
      {"<html>", "invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Instance got;
    auto st = json::Decode(c.input, got);
    ASSERT_FALSE(st) << c.input;
    EXPECT_NE(st.error().message().find(c.message), std::string::npos)
        << c.input << " gave " << st.error().message();
    // Shows that the failed decode left the record as it was created.
    EXPECT_EQ(got.ID, "") << c.input;
  }
}

TEST(Decode, EveryTruncationFailsAndDepthIsBounded) {
  // The document is an object, so each shorter prefix is incomplete; a bare number would not do,
  // as `1` is a valid prefix of `12`. It mixes escapes, signs, an exponent, literals and nesting
  // so that the cut falls inside each of these.
  const std::string doc =
      R"({"id":"a\u00e9\"b","idle_stop_minutes":-12,"auto_stop_snapshot":true,"name":null,)"
      R"("x":[1.5e-3,{"y":[]},false,"z"]})";
  Instance full;
  ASSERT_TRUE(json::Decode(doc, full));
  EXPECT_EQ(full.ID, "a\u00e9\"b");
  for (std::size_t n = 0; n < doc.size(); ++n) {
    Instance got;
    auto st = json::Decode(doc.substr(0, n), got);
    ASSERT_FALSE(st) << n;
    // The exact text is compared: a cut inside a literal, number or escape must be reported as
    // truncation and not as a bad character.
    EXPECT_EQ(st.error().message(), "unexpected end of JSON input") << doc.substr(0, n);
  }
  // Nesting is bounded, so a hostile answer cannot exhaust the stack.
  std::string deep(100000, '[');
  json::Object any;
  // Fails on the 1001st bracket, well before the input runs out; otherwise the message would be
  // the one for truncated input.
  auto st = json::Decode(deep, any);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exceeded max depth");
  // A number that no double holds fails a free object rather than becoming infinity.
  ScheduledLaunch s;
  // The text 1e999 is a valid JSON number, so parsing succeeds and the failure comes from the
  // conversion to double.
  st = json::Decode(R"({"request":{"gpu_count":1e999}})", s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("number 1e999"), std::string::npos);
}

// Covers both sources of U+FFFD, which is EF BF BD in UTF-8: surrogate escapes without a partner
// and bytes that are not valid UTF-8.
TEST(Decode, StringsAreUnescapedAndRepaired) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("a\"b\\c\/d\n\t")", "a\"b\\c/d\n\t"},
      {R"("\u00e9\u20ac")", "é€"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d x")", "\xEF\xBF\xBD x"},  // a lone surrogate is U+FFFD
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},  // invalid UTF-8 is replaced
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong form too
  };
  for (const auto& c : cases) {
    std::string got;
    ASSERT_TRUE(json::Decode(c.input, got)) << c.input;
    EXPECT_EQ(got, c.want) << c.input;
  }
}

TEST(Decode, RawAndFreeObjects) {
  StopDefaults d;
  ASSERT_TRUE(json::Decode(R"({"low_credit_warn_minutes":  [1, 2 ] , "spend_cap":"5.00"})", d));
  // The spaces inside the brackets are kept and those around the value are not.
  EXPECT_EQ(d.LowCreditWarnMinutes.text, "[1, 2 ]");
  // Decodes into the same record again: unlike a plain field, a raw field takes null as its new
  // text.
  ASSERT_TRUE(json::Decode(R"({"low_credit_warn_minutes":null})", d));
  EXPECT_EQ(d.LowCreditWarnMinutes.text, "null");

  ScheduledLaunch s;
  ASSERT_TRUE(json::Decode(
      R"({"request":{"name":"job","gpu_count":2,"nested":{"a":[1,"x",null,true]}},"attempts":3})", s));
  EXPECT_EQ(s.Request["name"], "job");
  // Numbers in a free object become doubles even when written without a fraction, so code that
  // reads them must not expect an integer type.
  ASSERT_TRUE(s.Request["gpu_count"].is_number_float());
  EXPECT_EQ(s.Request["gpu_count"].get<double>(), 2.0);
  EXPECT_EQ(s.Request["nested"]["a"][1], "x");
  EXPECT_EQ(s.Attempts, 3);
  auto st = json::Decode(R"({"request":[1]})", s);
  EXPECT_FALSE(st);

  Statement m;
  ASSERT_TRUE(json::Decode(R"({"by_kind":{"topup":"10.00","charge":"-2.50"}})", m));
  EXPECT_EQ(m.ByKind.at("charge"), "-2.50");
  // A map of strings does not convert values: the number 10 is refused where "10.00" is accepted.
  EXPECT_FALSE(json::Decode(R"({"by_kind":{"topup":10}})", m));
}

// The id, the state, the workflow name and the steps are members of one JSON object, with no
// nested object for a part of the run. Steps and their shards are nested lists of records.
TEST(Decode, EmbeddedRunIsOneFlatObject) {
  api::Run r;
  ASSERT_TRUE(json::Decode(
      R"({"id":"run1","state":"waiting","spent":"1.20","workflow_name":"w","steps":[{"key":"k","kind":"approval","shards":[{"shard_index":1,"state":"succeeded","spent":"0"}]}]})",
      r));
  EXPECT_EQ(r.ID, "run1");
  EXPECT_EQ(r.Spent, "1.20");
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run when it is
  // empty.
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Kind, "approval");
  ASSERT_EQ(r.Steps[0].Shards.size(), 1u);
  EXPECT_EQ(r.Steps[0].Shards[0].ShardIndex, 1);
}

// Two outcomes must not be mixed up: blank or absent text gives the default of 120, while null and
// text that is not an integer in range give 0. Negative numbers and surrounding spaces are
// accepted.
TEST(WarnMinutes, FromTheRawValue) {
  struct Case {
    std::string raw;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"", 120},      {"  \n", 120}, {"null", 0}, {"90", 90},  {"-15", -15}, {" 45 ", 45},
      {"\"90\"", 0},  {"1.5", 0},    {"1e2", 0},  {"{}", 0},   {"[90]", 0},  {"true", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    StopDefaults d;
    // Sets the raw text directly, which reaches inputs that decoding would not produce, such as
    // text made of white space alone.
    d.LowCreditWarnMinutes.text = c.raw;
    EXPECT_EQ(d.WarnMinutes(), c.want) << c.raw;
  }
  // Through decoding: a missing member, null, a number and a string.
  for (const auto& [input, want] : std::vector<std::pair<std::string, std::int64_t>>{
           {"{}", 120}, {R"({"low_credit_warn_minutes":null})", 0},
           {R"({"low_credit_warn_minutes":90})", 90}, {R"({"low_credit_warn_minutes":"90"})", 0}}) {
    // Repeats the main cases through Decode: `{}` leaves the raw text empty and gives 120, while
    // an explicit null is stored as text and gives 0.
    StopDefaults d;
    ASSERT_TRUE(json::Decode(input, d));
    EXPECT_EQ(d.WarnMinutes(), want) << input;
  }
}

// The exact strings fix the member order and what is left out. An empty request still writes
// image, gpu_count, connect_methods and wg_user_public_key, with the empty list of methods as
// null.
TEST(Encode, LaunchRequestFieldOrderAndOmitRules) {
  struct Case {
    std::string name;
    LaunchRequest req;
    std::string want;
  };
  LaunchRequest full;
  full.Image = "img";
  full.Command = {"python", "train.py"};
  full.GPUCount = 2;
  full.GPUModelCode = "h100";
  full.Regions = {"eu", "us"};
  full.MinVramGB = 80;
  full.MaxPricePerHour = "2.50";
  full.ConnectMethods = {"ssh"};
  full.WGUserPublicKey = "wg=";
  full.SSHPublicKey = "ssh-ed25519 AAAA";
  full.RestoreSnapshotID = "snap";
  full.Name = "job";
  full.Tags = {"a", "b"};
  full.Entrypoint = {"/bin/sh"};
  full.MemoryMB = 1024;
  full.DiskGB = 50;
  full.IdleStopMinutes = 30;
  full.SpendCap = "10";
  full.AutoStopSnapshot = true;
  // An optional that holds zero counts as present, so min_vram_gb and idle_stop_minutes are
  // written as 0 here although they are missing from the empty request.
  LaunchRequest zeroVram;
  zeroVram.MinVramGB = 0;
  zeroVram.IdleStopMinutes = 0;
  zeroVram.ConnectMethods = {"ssh"};
  const std::vector<Case> cases = {
      {"empty", LaunchRequest{},
       R"({"image":"","gpu_count":0,"connect_methods":null,"wg_user_public_key":""})"},
      {"present zero optionals", zeroVram,
       R"({"image":"","gpu_count":0,"min_vram_gb":0,"connect_methods":["ssh"],"wg_user_public_key":"","idle_stop_minutes":0})"},
      {"full", full,
       R"({"image":"img","command":["python","train.py"],"gpu_count":2,"gpu_model_code":"h100","regions":["eu","us"],"min_vram_gb":80,"max_price_per_hour":"2.50","connect_methods":["ssh"],"wg_user_public_key":"wg=","ssh_public_key":"ssh-ed25519 AAAA","restore_snapshot_id":"snap","name":"job","tags":["a","b"],"entrypoint":["/bin/sh"],"memory_mb":1024,"disk_gb":50,"idle_stop_minutes":30,"spend_cap":"10","auto_stop_snapshot":true})"},
  };
  for (const auto& c : cases) {
    auto got = json::Encode(c.req);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    // What goes out decodes back to the same request.
    LaunchRequest back;
    ASSERT_TRUE(json::Decode(*got, back)) << c.name;
    // Comparing the second encoding with the expected text covers each member that was written,
    // without comparing the records field by field.
    EXPECT_EQ(*json::Encode(back), c.want) << c.name;
  }
}

TEST(Encode, StoredRequestRoundTripsUnchanged) {
  // A stored request with entrypoint, memory and disk goes back as it came.
  LaunchAgain again;
  ASSERT_TRUE(json::Decode(
      R"({"instance_id":"i","request":{"IMAGE":"img","gpu_count":1,"connect_methods":["ssh","http"],"wg_user_public_key":"k","entrypoint":["/e"],"memory_mb":512,"disk_gb":20,"extra":"dropped"},"not_repeated":["x"]})",
      again));
  // The request comes back in the record's own form: the key IMAGE is written as image, and the
  // unknown member `extra` is gone.
  EXPECT_EQ(*json::Encode(again.Request),
            R"({"image":"img","gpu_count":1,"connect_methods":["ssh","http"],"wg_user_public_key":"k","entrypoint":["/e"],"memory_mb":512,"disk_gb":20})");
}

// The values are free objects, so these cases go through the overload that chooses by JSON type
// and then through the shared string and number writers.
TEST(Encode, TextsAndFreeObjects) {
  struct Case {
    std::string name;
    json::Object value;
    std::string want;
  };
  // In the invalid UTF-8 case 0xC3 begins a two-byte sequence, but '(' cannot continue it, so just
  // the 0xC3 is replaced and '(' survives. In the floats, -0.000001 is exactly at the lower bound
  // and stays plain, while 1e-7 is below it and takes an exponent.
  const std::vector<Case> cases = {
      {"html characters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"controls", std::string("\n\r\t\b\f\x01\x1f\x7f", 8), "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"invalid UTF-8", std::string("a\xFF\xC3(b"), R"("a\ufffd\ufffd(b")"},
      {"non-ASCII kept", "é€😀", "\"é€😀\""},
      {"key order", json::Object{{"z", 1}, {"a", nullptr}, {"B", true}, {"name", "n"}},
       R"({"B":true,"a":null,"name":"n","z":1})"},
      {"nested", json::Object{{"tags", json::Object::array()}, {"until", nullptr}, {"x", {{"b", 1.5}, {"a", -2}}}},
       R"({"tags":[],"until":null,"x":{"a":-2,"b":1.5}})"},
      {"floats", json::Object::array({1.0, 0.1, 1e21, 1e-7, 123456789.0, -0.000001}),
       R"([1,0.1,1e+21,1e-7,123456789,-0.000001])"},
      {"empty object", json::Object::object(), "{}"},
  };
  for (const auto& c : cases) {
    auto got = json::Encode(c.value);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // NaN has no JSON form, so the encoding fails rather than writing null.
  EXPECT_FALSE(json::Encode(json::Object(std::nan(""))));
  EXPECT_EQ(*json::Encode(nullptr), "null");
}

TEST(Encode, IndentedLikeTheSettingsFile) {
  // The empty base_url is dropped together with its comma, and '<' is escaped in indented output
  // as well.
  EXPECT_EQ(*json::EncodeIndent(Config{"zorvan_k<", ""}, "  "),
            "{\n  \"api_key\": \"zorvan_k\\u003c\"\n}");
  EXPECT_EQ(*json::EncodeIndent(Config{"k", "http://h"}, "  "),
            "{\n  \"api_key\": \"k\",\n  \"base_url\": \"http://h\"\n}");
  // Calls Indent directly on text with an empty object, which stays on one line, and with a comma,
  // colon and brace inside a string, which must not cause line breaks.
  EXPECT_EQ(json::Indent(R"({"a":[1,{}],"b":{"c":"x,:{"}})", "  "),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": \"x,:{\"\n  }\n}");
}

}  // namespace
}  // namespace zorvan::api
