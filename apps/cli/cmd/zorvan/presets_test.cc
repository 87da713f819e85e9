/*
 * Checks how a typed name selects one saved launch, and how a launch request is put into words.
 * Both are pure functions, so the lists and requests are built in memory and no client is needed.
 * The tables compare names or whole error texts; a separate test compares ids where names alone
 * would not show the choice clearly.
 */
#include <gtest/gtest.h>

#include "launch.h"
#include "test_util.h"

namespace zorvan::cmd {
namespace {

// Ids follow the argument order: the first name gets "pre-1", the second "pre-2".
std::vector<api::LaunchPreset> presets(std::initializer_list<std::string> names) {
  std::vector<api::LaunchPreset> out;
  int n = 0;
  for (const auto& name : names) {
    api::LaunchPreset p;
    p.ID = "pre-" + std::to_string(++n);
    p.Name = name;
    out.push_back(p);
  }
  return out;
}

TEST(PickPreset, Table) {
  struct Case {
    std::vector<api::LaunchPreset> list;
    std::string name;
    std::string want;  // the picked preset's name, or the error
    bool ok;
  };
  const auto llamas = presets({"Llama FT", "llama-ft-2"});
  // "llama" starts both names and is refused, while "llama-ft" starts only the second. "gpu" picks
  // the exact entry although "gpu-big" comes first and also fits. A blank name matches only a
  // preset whose own name is empty. The stored " padded" keeps its blank, so "padded" misses it.
  // An id such as "pre-1" is not accepted as a name.
  const Case cases[] = {
      {llamas, "llama ft", "Llama FT", true},
      {llamas, "  LLAMA FT\t", "Llama FT", true},
      {llamas, "llama", "\"llama\" matches 2 saved launches; use more of the name", false},
      {llamas, "llama-ft", "llama-ft-2", true},
      {llamas, "mistral", "no saved launch called \"mistral\": save one from Launch in the console", false},
      {presets({"gpu-big", "gpu"}), "gpu", "gpu", true},
      {presets({"gpu", "gpu"}), "GPU", "gpu", true},
      {llamas, "", "no saved launch called \"\": save one from Launch in the console", false},
      {llamas, "  ", "no saved launch called \"  \": save one from Launch in the console", false},
      {presets({"a", ""}), " ", "", true},
      {presets({" padded"}), "padded", "no saved launch called \"padded\": save one from Launch in the console", false},
      {presets({"ÄRGER-1", "ärger-2"}), "ÄRGER", "\"ÄRGER\" matches 2 saved launches; use more of the name", false},
      {presets({"x"}), "pre-1", "no saved launch called \"pre-1\": save one from Launch in the console", false},
      {{}, "x", "no saved launch called \"x\": save one from Launch in the console", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRow(pickPreset(c.list, c.name), c.ok, c.want, [](const api::LaunchPreset& p) { return p.Name; });
  }
}

// Both names equal "train" once lower-cased, so list order decides and the id shows which entry
// was returned.
TEST(PickPreset, FirstExactMatchIsTheOne) {
  auto list = presets({"Train", "train"});
  auto got = pickPreset(list, "TRAIN");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "pre-1");
}

// Counts of 0 and -3 both read as 1, and an empty image leaves the text ending in a comma and a
// blank.
TEST(PresetWhat, Table) {
  struct Case {
    int64_t gpus;
    std::string card, image, want;
  } cases[] = {
      {8, "h100", "myorg/trainer:1", "8 \u00d7 H100, myorg/trainer:1"},
      {0, "a100", "img", "1 \u00d7 A100, img"},
      {-3, "", "img", "1 \u00d7 any card, img"},
      {2, "rtx4090", "", "2 \u00d7 RTX4090, "},
  };
  for (const auto& c : cases) {
    api::LaunchRequest r;
    r.GPUCount = c.gpus;
    r.GPUModelCode = c.card;
    r.Image = c.image;
    EXPECT_EQ(presetWhat(r), c.want);
  }
}

}  // namespace
}  // namespace zorvan::cmd
