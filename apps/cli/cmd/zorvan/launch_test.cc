/*
 * Checks how the words of a launch become a request, with no client or network involved. A table
 * feeds word lists through baseRequest and parseLaunch and compares either the exact error text or
 * the resulting fields. Further tests lay flags over a stored request that has gone through
 * againRequest, and pin down flagValue and shouldWarnAboutImage by themselves. Each case builds
 * its own request, so no state passes between tests. Since messages are compared whole, rewording
 * an error in the parser means changing the rows here too.
 */
#include <gtest/gtest.h>

#include "launch.h"

namespace zorvan::cmd {
namespace {

using Strings = std::vector<std::string>;

// What a table row expects of the request after parseLaunch.
struct Want {
  // The defaults mirror baseRequest, so a row names only what its words change. If baseRequest
  // changes, these must follow, or even the "no words" row fails.
  int64_t gpus = 1;
  std::string card{};
  // Optional here and for the price, so that a flag that was not given differs from one given an
  // empty value: the "empty price" row expects "" and not an unset price.
  std::optional<int64_t> vram{};
  std::string image = kDefaultImage;
  Strings command{};
  Strings regions{};
  std::optional<std::string> price{};
  std::string name{};
  Strings tags{};
  bool shell = false;
};

struct ParseCase {
  std::string label;
  Words words;
  // Compared with the whole message, not a part of it. When it is set, `want` is ignored.
  std::string err;  // empty: success, compared with `want`
  Want want;
};

TEST(ParseLaunch, Table) {
  // Many rows sit on an edge. 9223372036854775808 is one more than a signed 64-bit number holds,
  // so it counts as no number; a name of 65 is one over its limit; five tags and four more make
  // nine. The last row has two faults, and the bad --gpu is reported because it comes before the
  // --name without a value.
  const std::vector<ParseCase> cases = {
      {"no words", {}, "", {}},
      {"gpu 4", {"--gpu", "4"}, "", {.gpus = 4}},
      {"gpu +4", {"--gpu", "+4"}, "", {.gpus = 4}},
      {"gpu 004", {"--gpu", "004"}, "", {.gpus = 4}},
      {"gpu 0", {"--gpu", "0"}, "--gpu is how many cards, at least 1, not 0", {}},
      {"gpu -2", {"--gpu", "-2"}, "--gpu is how many cards, at least 1, not -2", {}},
      {"gpu H100", {"--gpu", "H100"}, "--gpu is how many cards, not \"H100\". To choose the card, use --card h100", {}},
      {"gpu 2.5", {"--gpu", "2.5"}, "--gpu is how many cards, not \"2.5\". To choose the card, use --card 2.5", {}},
      {"gpu empty", {"--gpu", ""}, "--gpu is how many cards, not \"\". To choose the card, use --card ", {}},
      {"gpu blank", {"--gpu", "2 "}, "--gpu is how many cards, not \"2 \". To choose the card, use --card 2 ", {}},
      {"gpu beyond 64 bits", {"--gpu", "9223372036854775808"},
       "--gpu is how many cards, not \"9223372036854775808\". To choose the card, use --card 9223372036854775808", {}},
      {"gpu=2 is no flag", {"--gpu=2"}, "launch does not take \"--gpu=2\". Run zorvan help for its flags", {}},
      {"capital flag", {"--GPU", "2"}, "launch does not take \"--GPU\". Run zorvan help for its flags", {}},
      {"empty word", {""}, "launch does not take \"\". Run zorvan help for its flags", {}},
      {"positional word", {"train"}, "launch does not take \"train\". Run zorvan help for its flags", {}},
      {"name then flag", {"--name", "--ssh"}, "--name needs a value", {}},
      {"value of two hyphens", {"--region", "--"}, "--region needs a value", {}},
      {"last flag without value", {"--image"}, "--image needs a value", {}},
      {"like without value", {"--like"}, "--like needs a value", {}},
      {"hyphen region", {"--region", "-"}, "", {.regions = {"-"}}},
      {"regions add up", {"--region", "us-east", "--region", "eu-west"}, "", {.regions = {"us-east", "eu-west"}}},
      {"command takes the rest",
       {"--command", "python", "train.py", "--epochs", "3", "--ssh"},
       "",
       {.command = {"python", "train.py", "--epochs", "3", "--ssh"}}},
      {"cmd alias", {"--cmd", "sleep", "infinity"}, "", {.command = {"sleep", "infinity"}}},
      {"ssh then command", {"--ssh", "--command", "sleep", "infinity"}, "",
       {.command = {"sleep", "infinity"}, .shell = true}},
      {"command last", {"--gpu", "2", "--command"}, "", {.gpus = 2}},
      {"tags merge", {"--tag", "a,b", "--tag", "c"}, "", {.tags = {"a", "b", "c"}}},
      {"tags fold case", {"--tag", "A", "--tag", "a"}, "", {.tags = {"a"}}},
      {"tag off adds nothing", {"--tag", "a", "--tag", "off"}, "", {.tags = {"a"}}},
      {"nine tags", {"--tag", "a,b,c,d,e", "--tag", "f,g,h,i"}, "a rental can have at most 8 tags", {}},
      {"card lower case", {"--card", "H100"}, "", {.card = "h100"}},
      {"empty card", {"--card", ""}, "", {}},
      {"empty image", {"--image", ""}, "", {.image = ""}},
      {"price as typed", {"--max-price", "abc"}, "", {.price = "abc"}},
      {"empty price", {"--max-price", ""}, "", {.price = ""}},
      {"min vram", {"--min-vram", "24"}, "", {.vram = 24}},
      {"min vram 0", {"--min-vram", "0"}, "--min-vram is whole gigabytes per card, not \"0\"", {}},
      {"min vram 24GB", {"--min-vram", "24GB"}, "--min-vram is whole gigabytes per card, not \"24GB\"", {}},
      {"last gpu wins", {"--gpu", "2", "--gpu", "3"}, "", {.gpus = 3}},
      {"name", {"--name", "llama"}, "", {.name = "llama"}},
      {"name of 65", {"--name", std::string(65, 'x')}, "a name is at most 64 characters", {}},
      {"ssh twice", {"--ssh", "--ssh"}, "", {.shell = true}},
      {"scheduling flags only take a value",
       {"--at", "2026-10-08T09:00", "--when-cheaper", "3d", "--preset", "p", "--like", "r"},
       "",
       {}},
      {"checks run in word order", {"--gpu", "x", "--name"},
       "--gpu is how many cards, not \"x\". To choose the card, use --card x", {}},
  };
  for (const auto& c : cases) {
    // Adds the row's label to a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.label);
    api::LaunchRequest req = baseRequest("");
    auto got = parseLaunch(c.words, req);
    if (!c.err.empty()) {
      // An ASSERT leaves the whole test, so a row that wrongly succeeds also keeps the later rows
      // from running. It has to come before error(), which must not be read from a result that
      // holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      // The request is not compared after an error, because it may hold the changes of the words
      // before the bad one.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want.shell);
    EXPECT_EQ(req.GPUCount, c.want.gpus);
    EXPECT_EQ(req.GPUModelCode, c.want.card);
    EXPECT_EQ(req.MinVramGB, c.want.vram);
    EXPECT_EQ(req.Image, c.want.image);
    EXPECT_EQ(req.Command, c.want.command);
    EXPECT_EQ(req.Regions, c.want.regions);
    EXPECT_EQ(req.MaxPricePerHour, c.want.price);
    EXPECT_EQ(req.Name, c.want.name);
    EXPECT_EQ(req.Tags, c.want.tags);
    // No launch flag touches the connect methods, so the value from baseRequest must survive every
    // successful row.
    EXPECT_EQ(req.ConnectMethods, Strings{"ssh"});
  }
}

TEST(ParseLaunch, StoredRequest) {
  // A stored request keeps what the flags do not touch; a command adds to
  // the stored one; off clears a stored name; stored tags count toward eight.
  api::LaunchRequest stored;
  stored.Image = "myorg/trainer:1";
  stored.Command = {"python", "train.py"};
  stored.GPUCount = 8;
  stored.GPUModelCode = "h100";
  stored.Name = "old";
  stored.Tags = {"A", "b"};
  stored.MemoryMB = 4096;
  api::LaunchRequest req = againRequest(stored, "");
  // The tags join to "A,b,c,a", which folds and loses its duplicate to give a, b, c in order of
  // first appearance. The empty --card wipes the stored h100, and "--fast" is taken as a command
  // word although it looks like a flag.
  auto got = parseLaunch({"--name", "off", "--tag", "c,a", "--card", "", "--command", "--fast"}, req);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(req.Name, "");
  EXPECT_EQ(req.Tags, (Strings{"a", "b", "c"}));
  EXPECT_EQ(req.GPUModelCode, "");
  EXPECT_EQ(req.Command, (Strings{"python", "train.py", "--fast"}));
  // The card count and the memory were not named by the words, so the stored values must come
  // through, not the defaults of baseRequest.
  EXPECT_EQ(req.GPUCount, 8);
  EXPECT_EQ(req.MemoryMB, 4096);

  api::LaunchRequest full = againRequest(stored, "");
  // Eight tags are exactly the limit, so one more has to fail. This shows that the limit applies
  // to stored and new tags together, as "i" alone would pass.
  full.Tags = {"a", "b", "c", "d", "e", "f", "g", "h"};
  auto over = parseLaunch({"--tag", "i"}, full);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "a rental can have at most 8 tags");
}

// The stored request leaves the image, card count and connect methods unset, and these are filled
// in. Both keys and the old snapshot are set precisely to prove that they are dropped, while the
// entrypoint, disk and price are copied.
TEST(AgainRequest, FillsGapsAndDropsKeys) {
  api::LaunchRequest stored;
  stored.WGUserPublicKey = "stored-wg";
  stored.SSHPublicKey = "ssh-ed25519 stored";
  stored.RestoreSnapshotID = "snap-old";
  stored.Entrypoint = {"/bin/sh"};
  stored.DiskGB = 200;
  stored.MaxPricePerHour = "2.5";
  api::LaunchRequest r = againRequest(stored, "");
  EXPECT_EQ(r.Image, kDefaultImage);
  EXPECT_EQ(r.GPUCount, 1);
  EXPECT_EQ(r.ConnectMethods, Strings{"ssh"});
  EXPECT_EQ(r.WGUserPublicKey, "");
  EXPECT_EQ(r.SSHPublicKey, "");
  EXPECT_EQ(r.RestoreSnapshotID, "");
  EXPECT_EQ(r.Entrypoint, Strings{"/bin/sh"});
  EXPECT_EQ(r.DiskGB, 200);
  EXPECT_EQ(r.MaxPricePerHour, "2.5");

  // The second half reuses the same stored request with values in the former gaps: methods that
  // are present are kept, and a snapshot id given by the caller replaces "snap-old".
  stored.ConnectMethods = {"wireguard"};
  stored.GPUCount = -1;  // only exactly 0 becomes 1
  api::LaunchRequest s = againRequest(stored, "snap-new");
  EXPECT_EQ(s.RestoreSnapshotID, "snap-new");
  EXPECT_EQ(s.ConnectMethods, Strings{"wireguard"});
  EXPECT_EQ(s.GPUCount, -1);
}

TEST(FlagValue, FirstWithAFollowingWord) {
  // The last --at has no word after it; the search has already stopped at the earlier one, which
  // has.
  const Words words = {"--command", "sleep", "--at", "2026-10-08T09:00", "--at"};
  EXPECT_EQ(flagValue(words, "--at"), "2026-10-08T09:00");
  EXPECT_EQ(flagValue(words, "--command"), "sleep");
  EXPECT_EQ(flagValue({"--like"}, "--like"), std::nullopt);
  // The following word is returned even when it is a flag itself. Refusing such a value is left to
  // parseLaunch, which reports that --like needs one.
  EXPECT_EQ(flagValue({"--like", "--gpu", "2"}, "--like"), "--gpu");
  // Words are matched by text alone, whatever their role. The first --preset stands where the
  // value of --name would be, yet it matches, and the word after it is the second --preset, so "x"
  // is not reached.
  EXPECT_EQ(flagValue({"--name", "--preset", "--preset", "x"}, "--preset"), "--preset");
  EXPECT_EQ(flagValue({}, "--at"), std::nullopt);
}

// The fourth row shows that an entrypoint does not silence the note, and the fifth that a command
// does. The default image and an empty one stay quiet even without a command.
TEST(ShouldWarnAboutImage, Table) {
  struct Case {
    std::string image;
    Strings command;
    Strings entrypoint;
    bool want;
  } cases[] = {
      {kDefaultImage, {}, {}, false},
      {"", {}, {}, false},
      {"myorg/trainer:1", {}, {}, true},
      {"myorg/trainer:1", {}, {"/bin/sh"}, true},
      {"myorg/trainer:1", {"sleep"}, {}, false},
  };
  for (const auto& c : cases) {
    api::LaunchRequest r = baseRequest("");
    r.Image = c.image;
    r.Command = c.command;
    r.Entrypoint = c.entrypoint;
    EXPECT_EQ(shouldWarnAboutImage(r), c.want) << c.image;
  }
}

}  // namespace
}  // namespace zorvan::cmd
