// Local model folders: only verified copies count, removal stays in our folders and counts only
// what it removed, and the Hugging Face cache is read but never changed.
#include <gtest/gtest.h>

#include <fstream>

#include "Intelligence/RAG/LocalModelFiles.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/Sha256.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using murmory::testing::TempFolder;

const std::string kId = "org/model";
const ModelDownloadSource kSource{"org/model-GGUF", "model-Q4.gguf", "main"};

void writeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A folder as the hub download leaves it: the file and a manifest naming it at its size.
void writeVerifiedModel(const fs::path& folder, const std::string& file = kSource.file, const std::string& bytes = "GGUF-weights") {
  writeFile(folder / file, bytes);
  platform::ModelManifest manifest{kSource.repository, "main", "abc", {{file, bytes.size(), std::nullopt, std::nullopt}}};
  platform::writeModelManifest(folder, manifest);
}

// A model the Hugging Face tools fetched: blob named by its SHA-256, linked from a snapshot.
fs::path plantHubModel(const fs::path& hub, const std::string& repository, const std::string& file, const std::string& bytes,
                       const std::string& commit = "0123456789abcdef0123456789abcdef01234567") {
  auto org = repository.substr(0, repository.find('/'));
  auto name = repository.substr(repository.find('/') + 1);
  fs::path repo = hub / ("models--" + org + "--" + name);
  auto digest = platform::Sha256::hex(bytes);
  writeFile(repo / "blobs" / digest, bytes);
  writeFile(repo / "refs" / "main", commit);
  fs::create_directories(repo / "snapshots" / commit);
  fs::create_symlink(repo / "blobs" / digest, repo / "snapshots" / commit / file);
  return repo;
}

class LocalModelFilesTest : public ::testing::Test {
 protected:
  TempFolder folder;
  LocalModelFiles::Roots roots{folder / "data/Murmory/Models/llm", folder / "data/Nimbra/Models/llm",
                               folder / "cache/Murmory/models", folder / "home/.cache/huggingface/hub"};
  LocalModelFiles files{roots, {{kId, kSource}}};
};

TEST_F(LocalModelFilesTest, OnlyAVerifiedCompleteFolderCounts) {
  auto download = *files.downloadFolder(kId);
  EXPECT_EQ(download, *roots.mlxModels / "org" / "model");
  EXPECT_FALSE(files.isModelCached(kId));

  writeFile(download / kSource.file, "GGUF-weights");  // files present, no manifest
  EXPECT_FALSE(files.isModelCached(kId));
  writeVerifiedModel(download);
  EXPECT_EQ(files.resolveModelFile(kId), download / kSource.file);

  writeFile(download / LocalFallbackSelectionPolicy::downloadInProgressMarker, "");
  EXPECT_FALSE(files.isModelCached(kId)) << "an unfinished download";
  fs::remove(download / LocalFallbackSelectionPolicy::downloadInProgressMarker);

  writeFile(download / kSource.file, "GGUF-weights-but-longer");  // size no longer the manifest's
  EXPECT_FALSE(files.isModelCached(kId));
  EXPECT_FALSE(files.isModelCached("org/../x"));
}

TEST_F(LocalModelFilesTest, HubCacheCopyCountsOnlyWhenItsBlobVerifies) {
  auto repo = plantHubModel(*roots.hubCache, kSource.repository, kSource.file, "weights-from-hub");
  auto file = files.resolveModelFile(kId);
  ASSERT_TRUE(file);
  EXPECT_TRUE(fs::equivalent(*file, repo / "blobs" / platform::Sha256::hex("weights-from-hub")));
  // A blob whose bytes no longer hash to its name is not loaded.
  writeFile(repo / "blobs" / platform::Sha256::hex("weights-from-hub"), "tampered");
  EXPECT_FALSE(files.isModelCached(kId));
}

// The cache's blob is named by its own digest: where the product pins the file, another blob at the
// pinned commit is not the pinned file, and is never loaded.
TEST_F(LocalModelFilesTest, AHubCacheCopyOfAPinnedFileCountsOnlyAsThePinnedBlob) {
  LocalModelFiles pinned(roots, standardModelDownloadTable());
  const std::string model = ModelRegistry::defaultModel().id;
  const auto source = standardModelDownloadTable().at(model);
  plantHubModel(*roots.hubCache, source.repository, source.file, "weights that hash to their name", source.revision);
  EXPECT_FALSE(pinned.resolveModelFile(model).has_value());
}

TEST_F(LocalModelFilesTest, RemovalNeverTouchesTheHubCacheAndCountsWhatItRemoved) {
  writeVerifiedModel(*files.downloadFolder(kId), kSource.file, std::string(10000, 'w'));
  writeVerifiedModel(*roots.appModels / "model");
  auto hubRepo = plantHubModel(*roots.hubCache, "mlx-community/LFM2.5-1.2B-Instruct-4bit", "model.safetensors", "x");
  auto hubOwn = plantHubModel(*roots.hubCache, kId, "model.safetensors", "y");

  auto expected = LocalModelFiles::directorySize(*files.downloadFolder(kId)) +
                  LocalModelFiles::directorySize(*roots.appModels / "model");
  auto removal = files.removeModel(kId, {kId});
  EXPECT_EQ(removal.freedBytes, expected);
  EXPECT_GT(removal.freedBytes, 10000);
  EXPECT_EQ(removal.removed.size(), 2u);
  EXPECT_FALSE(removal.firstError);
  EXPECT_FALSE(fs::exists(*files.downloadFolder(kId)));
  EXPECT_TRUE(fs::exists(hubRepo / "refs" / "main"));
  EXPECT_TRUE(fs::exists(hubOwn / "refs" / "main"));

  writeVerifiedModel(*roots.legacyAppModels / "old");
  writeVerifiedModel(*roots.mlxModels / "mlx-community" / "LFM2.5-1.2B-Instruct-4bit");
  EXPECT_GT(files.cachedModelsSize({"mlx-community/LFM2.5-1.2B-Instruct-4bit"}), 0);
  auto cleared = files.clearAll({"mlx-community/LFM2.5-1.2B-Instruct-4bit"});
  EXPECT_GT(cleared.freedBytes, 0);
  EXPECT_TRUE(fs::is_empty(*roots.legacyAppModels));
  EXPECT_TRUE(fs::is_empty(*roots.mlxModels / "mlx-community"));
  EXPECT_TRUE(fs::exists(hubRepo / "refs" / "main")) << "other programs' models stay";
  EXPECT_EQ(files.cachedModelsSize({"mlx-community/LFM2.5-1.2B-Instruct-4bit"}), 0);
}

TEST_F(LocalModelFilesTest, LinkedTargetsAreSkippedAndTheirFilesKept) {
  auto elsewhere = folder / "precious";
  writeFile(elsewhere / "keep.txt", "mine");
  // The target itself is a link.
  fs::create_directories(*roots.appModels);
  fs::create_directory_symlink(elsewhere, *roots.appModels / "model");
  // A parent of the target is a link leading out of the root.
  fs::create_directories(*roots.mlxModels);
  auto outside = folder / "outside-org";
  writeFile(outside / "model" / "weights.gguf", "w");
  fs::create_directory_symlink(outside, *roots.mlxModels / "org");

  auto removal = files.removeModel(kId, {kId});
  EXPECT_EQ(removal.freedBytes, 0);
  EXPECT_EQ(removal.skipped.size(), 2u);
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "model" / "weights.gguf"));
  EXPECT_TRUE(fs::is_symlink(*roots.appModels / "model"));
}

TEST_F(LocalModelFilesTest, StorageCheckUsesTheDownloadVolume) {
  auto check = files.checkStorage("mlx-community/LFM2.5-1.2B-Instruct-4bit");
  EXPECT_NE(check.kind, StorageCheck::Kind::unknown);
  EXPECT_NEAR(check.requiredGB, 0.659 * 1.2, 1e-9);
  EXPECT_GT(check.availableGB, 0);
}

}  // namespace
}  // namespace murmory::ai
