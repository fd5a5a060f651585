// The fallback model's pure decisions, as tables.
#include <gtest/gtest.h>

#include <set>

#include "Intelligence/RAG/LocalFallbackSelectionPolicy.h"

namespace murmory::ai {
namespace {

using Policy = LocalFallbackSelectionPolicy;
using Kind = Policy::Resolution::Kind;
using SK = AIStatus::Kind;

Policy::IdTest in(std::set<std::string> ids) {
  return [ids](const std::string& id) { return ids.count(id) > 0; };
}

TEST(LocalFallbackSelectionPolicyTest, ResolveTable) {
  std::vector<std::string> catalog{"o/a", "o/def", "o/c"};
  struct Case {
    const char* name;
    std::string selected;
    std::set<std::string> downloaded, failed;
    Policy::Resolution expected;
  } cases[] = {
      {"selected usable", "o/a", {"o/a", "o/def"}, {}, {Kind::downloaded, "o/a"}},
      {"selected failed, default usable", "o/a", {"o/a", "o/def", "o/c"}, {"o/a"}, {Kind::downloaded, "o/def"}},
      {"selected failed, another usable", "o/a", {"o/a", "o/c"}, {"o/a"}, {Kind::downloaded, "o/c"}},
      {"selected failed, nothing else", "o/a", {"o/a"}, {"o/a"}, {Kind::downloaded, "o/a"}},
      {"selected missing", "o/a", {}, {}, {Kind::downloadRequired, "o/a"}},
      {"selected not in catalog", "x/gone", {}, {}, {Kind::downloadRequired, "o/def"}},
      {"selected not in catalog, other usable", "x/gone", {"o/c"}, {}, {Kind::downloaded, "o/c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Policy::resolve(c.selected, catalog, "o/def", in(c.downloaded), in(c.failed)), c.expected) << c.name;
}

TEST(LocalFallbackSelectionPolicyTest, SelectionAfterDeletingAndDownloadTarget) {
  std::vector<std::string> catalog{"o/a", "o/def", "o/c"};
  EXPECT_EQ(Policy::selectionAfterDeleting("o/c", "o/a", catalog, "o/def", in({}), in({})), "o/a");
  EXPECT_EQ(Policy::selectionAfterDeleting("o/def", "o/def", catalog, "o/def", in({}), in({})), "o/def");
  EXPECT_EQ(Policy::selectionAfterDeleting("o/a", "o/a", catalog, "o/def", in({"o/def", "o/c"}), in({"o/def"})), "o/c");
  EXPECT_EQ(Policy::selectionAfterDeleting("o/a", "o/a", catalog, "o/def", in({"o/def", "o/c"}), in({})), "o/def");

  EXPECT_EQ(Policy::downloadTarget(std::string("x/no"), "o/a", catalog, "o/def"), std::nullopt);
  EXPECT_EQ(Policy::downloadTarget(std::string("o/c"), "o/a", catalog, "o/def"), "o/c");
  EXPECT_EQ(Policy::downloadTarget(std::nullopt, "o/a", catalog, "o/def"), "o/a");
  EXPECT_EQ(Policy::downloadTarget(std::nullopt, "x/gone", catalog, "o/def"), "o/def");
}

TEST(LocalFallbackSelectionPolicyTest, SelectionChangeAndActivationTables) {
  using B = LocalAIBackendKind;
  using C = Policy::SelectionChange;
  using A = Policy::DownloadedModelActivation;
  auto status = [](SK kind) { return AIStatus::make(kind, "m"); };
  struct Case {
    Provider provider;
    bool enabled;
    std::optional<B> backend;
    SK status;
    C change;
    A activationAppleUp, activationAppleDown;
    bool progressReplaces;
  } cases[] = {
      {Provider::gemini, true, std::nullopt, SK::notConfigured, C::persistOnly, A::verifyThenSelect, A::verifyThenSelect, false},
      {Provider::localMLX, false, std::nullopt, SK::notConfigured, C::persistOnly, A::verifyThenSelect, A::verifyThenSelect, false},
      {Provider::localMLX, true, B::appleFoundationModels, SK::ready, C::persistOnly, A::verifyThenSelect, A::verifyThenSelect, false},
      {Provider::localMLX, true, std::nullopt, SK::ready, C::reroute, A::verifyThenSelect, A::loadNow, false},
      {Provider::localMLX, true, std::nullopt, SK::error, C::reroute, A::verifyThenSelect, A::loadNow, true},
      {Provider::localMLX, true, std::nullopt, SK::downloading, C::reroute, A::verifyThenSelect, A::loadNow, true},
      {Provider::localMLX, true, B::mlxFallback, SK::unloadedToSaveMemory, C::stayAsleep, A::verifyThenSelect, A::verifyThenSelect, false},
      {Provider::localMLX, true, B::mlxFallback, SK::ready, C::reload, A::loadNow, A::loadNow, false},
      {Provider::localMLX, true, B::mlxFallback, SK::loading, C::reload, A::loadNow, A::loadNow, false},
      {Provider::localMLX, true, B::mlxFallback, SK::fallbackDownloadRequired, C::reroute, A::loadNow, A::loadNow, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(Policy::selectionChange(c.provider, c.enabled, c.backend, status(c.status)), c.change) << i;
    EXPECT_EQ(Policy::downloadedModelActivation(c.provider, c.enabled, c.backend, status(c.status), true),
              c.activationAppleUp) << i;
    EXPECT_EQ(Policy::downloadedModelActivation(c.provider, c.enabled, c.backend, status(c.status), false),
              c.activationAppleDown) << i;
    EXPECT_EQ(Policy::downloadProgressReplacesStatus(c.provider, c.enabled, c.backend, status(c.status)),
              c.progressReplaces) << i;
  }
}

TEST(LocalFallbackSelectionPolicyTest, StrictlyInsideIsLexical) {
  EXPECT_FALSE(Policy::isStrictlyInside("/r/models", "/r/models"));
  EXPECT_FALSE(Policy::isStrictlyInside("/r/models/", "/r/models"));
  EXPECT_FALSE(Policy::isStrictlyInside("/r/models/sub/..", "/r/models"));
  EXPECT_FALSE(Policy::isStrictlyInside("/r/models/../other", "/r/models"));
  EXPECT_FALSE(Policy::isStrictlyInside("/r/modelsX/a", "/r/models"));
  EXPECT_TRUE(Policy::isStrictlyInside("/r/models/sub", "/r/models"));
  EXPECT_TRUE(Policy::isStrictlyInside("/r/./models/a/b", "/r/models/"));
}

TEST(LocalFallbackSelectionPolicyTest, DeletionTargetsNeverNameTheHubCache) {
  Policy::ModelCacheRoots roots{"/d/llm", "/d/legacy", "/c/models", "/h/hub"};
  auto targets = Policy::deletionTargets("org/name", {"org/name"}, roots);
  std::vector<std::filesystem::path> expected{"/d/llm/name", "/d/legacy/name", "/c/models/org/name"};
  EXPECT_EQ(targets, expected);
  // Another organisation's model with the same name keeps the shared app folders.
  targets = Policy::deletionTargets("org/name", {"org/name", "other/name"}, roots);
  EXPECT_EQ(targets, std::vector<std::filesystem::path>{"/c/models/org/name"});
  for (const char* bad : {"a/b/c", "/name", "org/..", "org/"}) EXPECT_TRUE(Policy::deletionTargets(bad, {}, roots).empty()) << bad;
  Policy::ModelCacheRoots onlyHub{std::nullopt, std::nullopt, std::nullopt, "/h/hub"};
  EXPECT_TRUE(Policy::deletionTargets("org/name", {}, onlyHub).empty());
}

TEST(LocalFallbackSelectionPolicyTest, FolderCompletenessTable) {
  const std::string marker = Policy::downloadInProgressMarker;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool complete;
  } cases[] = {
      {"one file", {"model-Q4_K_M.gguf", ".murmory-manifest.json"}, true},
      {"marker", {"model-Q4_K_M.gguf", marker}, false},
      {"no weights", {"README.md"}, false},
      {"first of two shards", {"m-00001-of-00002.gguf"}, false},
      {"both shards", {"m-00001-of-00002.gguf", "m-00002-of-00002.gguf"}, true},
      {"shard beyond total ignored", {"m-00001-of-00001.gguf", "m-00009-of-00001.gguf"}, true},
      {"absurd total", {"m-00001-of-99999999999.gguf"}, false},
      {"safetensors are not our weights", {"model.safetensors"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Policy::modelFolderIsComplete(c.files), c.complete) << c.name;
}

}  // namespace
}  // namespace murmory::ai
