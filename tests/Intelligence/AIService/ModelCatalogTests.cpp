// The model catalog: its lookups, version rules, id rule and the JSON form of its entries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Intelligence/RAG/ModelRegistry.h"

namespace murmory::ai {
namespace {

using Info = ModelRegistry::ModelInfo;

Info entry(std::string id, bool isDefault = false, std::optional<std::string> minVersion = std::nullopt) {
  return Info{std::move(id), "Name", "Desc", 1.0, 2.0, isDefault, ModelRegistry::Tier::light, std::move(minVersion)};
}

class ModelCatalogTest : public ::testing::Test {
 protected:
  void TearDown() override { ModelRegistry::resetToBundledDefaults(); }
};

TEST_F(ModelCatalogTest, BuiltInListIsInForceUntilASyncedListArrives) {
  EXPECT_EQ(ModelRegistry::availableModels(), ModelRegistry::bundledDefaultModels());
  EXPECT_EQ(ModelRegistry::defaultModel().id, "mlx-community/LFM2.5-1.2B-Instruct-4bit");
  EXPECT_FALSE(ModelRegistry::lastUpdated());
  auto when = std::chrono::system_clock::now();
  ModelRegistry::updateModels({entry("a/b"), entry("bad/id/three")}, when);
  ASSERT_EQ(ModelRegistry::availableModels().size(), 1u);
  EXPECT_EQ(ModelRegistry::defaultModel().id, "a/b");  // no default marked: the first entry
  EXPECT_EQ(ModelRegistry::lastUpdated(), when);
  ModelRegistry::updateModels({entry("x/y/z"), entry("")}, std::nullopt);  // nothing valid: unchanged
  EXPECT_EQ(ModelRegistry::availableModels().front().id, "a/b");
  ModelRegistry::resetToBundledDefaults();
  EXPECT_EQ(ModelRegistry::availableModels(), ModelRegistry::bundledDefaultModels());
  EXPECT_FALSE(ModelRegistry::lastUpdated());
}

TEST_F(ModelCatalogTest, SupportFollowsTheMinimumVersion) {
  EXPECT_FALSE(ModelRegistry::isSupported(entry("a/b", false, "2.4"), "2.3"));
  EXPECT_TRUE(ModelRegistry::isSupported(entry("a/b", false, " 2.3\t"), "2.3"));
  EXPECT_TRUE(ModelRegistry::isSupported(entry("a/b", false, ""), "2.3"));
  EXPECT_TRUE(ModelRegistry::isSupported(entry("a/b", false, "9"), std::nullopt));
  EXPECT_EQ(ModelRegistry::compareVersions("1.10", "1.9"), 1);
  EXPECT_EQ(ModelRegistry::compareVersions("1.0", "1.0.0"), 0);
  EXPECT_EQ(ModelRegistry::compareVersions("2.0beta", "2"), 0);
  EXPECT_EQ(ModelRegistry::compareVersions("1", "1.0.1"), -1);
  ModelRegistry::updateModels({entry("a/new", true, "999.0")}, std::nullopt);
  EXPECT_TRUE(ModelRegistry::supportedModels().empty());
  EXPECT_EQ(ModelRegistry::supportedDefaultModel().id, "a/new");  // falls back to defaultModel
}

TEST_F(ModelCatalogTest, ModelIdRule) {
  std::string p96(96, 'a'), p97(97, 'a');
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {{"org/name", true},    {"Org_1/na.me-2", true}, {"/name", false},      {"org/", false},
               {"org/na me", false},  {"org/n\xc3\xa9", false}, {"a/" + p96, true},  {"a/" + p97, false},
               {"org/..", false},     {"./x", false},           {"a/b/c", false},     {"", false},
               {"org\\x/name", false}};
  for (const auto& c : cases) EXPECT_EQ(ModelRegistry::isValidModelId(c.id), c.valid) << c.id;
}

TEST_F(ModelCatalogTest, EstimatesAndSizes) {
  EXPECT_DOUBLE_EQ(ModelRegistry::estimatedMemoryGB("x/Some-13B-Model"), 10.0);
  EXPECT_DOUBLE_EQ(ModelRegistry::estimatedMemoryGB("x/thing-1.2b"), 1.6);
  EXPECT_DOUBLE_EQ(ModelRegistry::estimatedMemoryGB("x/plain"), 2.0);
  EXPECT_NEAR(ModelRegistry::requiredStorageGB("mlx-community/LFM2.5-1.2B-Instruct-4bit", 0.5), 0.9885, 1e-9);
  EXPECT_EQ(ModelRegistry::formattedSize(0.659), "659 MB");
  EXPECT_EQ(ModelRegistry::formattedSize(0.999), "999 MB");
  EXPECT_EQ(ModelRegistry::formattedSize(1.04), "1.0 GB");
  EXPECT_EQ(ModelRegistry::formattedSize(1.6), "1.6 GB");
}

TEST_F(ModelCatalogTest, EntryJsonRoundTripsAndRefusesBadFigures) {
  Info original = entry("a/b", true, "1.2");
  nlohmann::json json = original;
  EXPECT_EQ(json.get<Info>(), original);
  Info noMinimum = entry("a/b");
  nlohmann::json bare = noMinimum;
  EXPECT_FALSE(bare.contains("minAppVersion"));
  bare["minAppVersion"] = nullptr;
  bare["extra"] = 1;
  EXPECT_EQ(bare.get<Info>(), noMinimum);

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> spoil;
  } cases[] = {
      {"missing id", [](auto& j) { j.erase("id"); }},
      {"size as text", [](auto& j) { j["sizeGB"] = "1"; }},
      {"negative size", [](auto& j) { j["sizeGB"] = -0.5; }},
      {"negative memory", [](auto& j) { j["memoryGB"] = -1; }},
      {"default as number", [](auto& j) { j["isDefault"] = 1; }},
      {"unknown tier", [](auto& j) { j["tier"] = "tiny"; }},
      {"minimum as number", [](auto& j) { j["minAppVersion"] = 2; }},
  };
  for (const auto& c : cases) {
    nlohmann::json spoiled = original;
    c.spoil(spoiled);
    EXPECT_THROW(spoiled.get<Info>(), nlohmann::json::exception) << c.name;
  }
  // Non-finite figures cannot be written as JSON numbers; one built in memory is refused too.
  nlohmann::json infinite = original;
  infinite["sizeGB"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(infinite.get<Info>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace murmory::ai
