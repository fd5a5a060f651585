#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "Platform/FileUtil.h"
#include "Platform/Runtime/HuggingFaceCache.h"
#include "Platform/Runtime/ModelFileDigests.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/Sha256.h"
#include "support/TempFolder.h"

using namespace murmory::platform;
using murmory::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

TEST(ModelFolderVerification, APresentModelNeedsItsManifestAndEveryListedSize) {
  TempFolder folder;
  writeFileAtomically(folder / "model.gguf", "weights!");
  fs::create_directories(folder / "onnx");
  writeFileAtomically(folder / "onnx/vad.onnx", "graph");
  EXPECT_FALSE(isVerifiedModelFolder(folder.path()));  // files alone do not count

  ModelManifest manifest{"org/model", "main", std::string(40, 'a'),
                         {{"model.gguf", 8, Sha256::hex("weights!"), std::nullopt},
                          {"onnx/vad.onnx", 5, std::nullopt, std::nullopt}}};
  writeModelManifest(folder.path(), manifest);
  EXPECT_TRUE(isVerifiedModelFolder(folder.path()));
  EXPECT_TRUE(isVerifiedModelFolder(folder.path(), ModelFolderCheck::fullHash, {"model.gguf", "onnx/vad.onnx"}));
  EXPECT_FALSE(isVerifiedModelFolder(folder.path(), ModelFolderCheck::sizes, {"tokenizer.json"}));

  // Same size, other bytes: only the full check sees it.
  writeFileAtomically(folder / "model.gguf", "weights?");
  EXPECT_TRUE(isVerifiedModelFolder(folder.path()));
  EXPECT_FALSE(isVerifiedModelFolder(folder.path(), ModelFolderCheck::fullHash));
  writeFileAtomically(folder / "model.gguf", "weights");
  EXPECT_FALSE(isVerifiedModelFolder(folder.path()));
  fs::remove(folder / "model.gguf");
  EXPECT_FALSE(isVerifiedModelFolder(folder.path()));
}

// A file of the listed size whose bytes are not the listed ones: hashing finds it, once per identity
// of the file, and from then on the check that reads nothing counts it out too. The listed digest
// must be the pinned one.
TEST(ModelFolderVerification, AFileDamagedAtItsSizeIsFoundByItsContent) {
  TempFolder folder;
  const auto file = folder / "model.gguf";
  writeFileAtomically(file, "weights?");
  writeModelManifest(folder.path(), {"org/model", "main", std::string(40, 'a'),
                                     {{"model.gguf", 8, Sha256::hex("weights!"), std::nullopt}}});
  const PinnedDigest none;
  EXPECT_TRUE(isIntactModelFolder(folder.path(), none, false));  // never hashed: nothing is known
  EXPECT_EQ(knownModelFileMatch(file, Sha256::hex("weights!")), std::nullopt);
  EXPECT_FALSE(isIntactModelFolder(folder.path(), none, true));
  EXPECT_EQ(knownModelFileMatch(file, Sha256::hex("weights!")), false);
  EXPECT_EQ(knownModelFileMatch(file, Sha256::hex("weights?")), true);
  EXPECT_FALSE(isIntactModelFolder(folder.path(), none, false));
  // A manifest that names other bytes than the pinned ones proves nothing, whatever the file holds.
  const PinnedDigest pinned = [](const std::string&) { return std::optional<std::string>(Sha256::hex("weights?")); };
  EXPECT_FALSE(isIntactModelFolder(folder.path(), pinned, true));

  // Replaced by the right bytes: a new identity, hashed again.
  writeFileAtomically(file, "weights!");
  EXPECT_EQ(knownModelFileMatch(file, Sha256::hex("weights!")), std::nullopt);
  EXPECT_TRUE(isIntactModelFolder(folder.path(), none, true));
  EXPECT_EQ(knownModelFileMatch(file, Sha256::hex("weights!")), true);
  EXPECT_FALSE(modelFileHashesTo(folder / "missing.gguf", Sha256::hex("weights!")));
  fs::remove(folder / modelManifestFileName);
  EXPECT_FALSE(isIntactModelFolder(folder.path(), none, true));
}

// A manifest entry that lists no SHA-256 (an older download's git object id, or nothing): where a
// digest is pinned, the file is held to it all the same. An entry that lists nothing is no
// download's: it is taken at its size only when unpinned, or from another commit than the pinned one.
TEST(ModelFolderVerification, APinnedFileIsHeldToItsPinWhateverTheManifestLeavesOut) {
  TempFolder folder;
  const auto file = folder / "model.gguf";
  writeFileAtomically(file, "weights?");
  const std::string commit(40, 'a');
  const PinnedDigest none;
  const PinnedDigest pinnedToOthers = [](const std::string&) { return std::optional<std::string>(Sha256::hex("weights!")); };
  const PinnedDigest pinnedToThese = [](const std::string&) { return std::optional<std::string>(Sha256::hex("weights?")); };
  const std::string ownBlob = gitBlobIdOfFile(file);
  struct Row {
    const char* name;
    std::optional<std::string> blobId;
    const PinnedDigest& pinned;
    std::optional<std::string> pinnedCommit;
    bool intact;
  };
  const Row rows[] = {
      {"nothing listed, pinned to other bytes", std::nullopt, pinnedToOthers, commit, false},
      {"nothing listed, pinned to other bytes at any commit", std::nullopt, pinnedToOthers, std::nullopt, false},
      {"its own object id listed, pinned to other bytes", ownBlob, pinnedToOthers, commit, false},
      {"its own object id listed, pinned to other bytes at another commit", ownBlob, pinnedToOthers, std::string(40, 'b'), false},
      {"nothing listed, pinned to these bytes", std::nullopt, pinnedToThese, commit, true},
      {"nothing listed, pinned to other bytes at another commit", std::nullopt, pinnedToOthers, std::string(40, 'b'), true},
      {"its own object id listed, unpinned", ownBlob, none, std::nullopt, true},
      {"another object id listed, unpinned", std::string(40, 'b'), none, std::nullopt, false},
      {"nothing listed, unpinned", std::nullopt, none, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeModelManifest(folder.path(), {"org/model", "main", commit, {{"model.gguf", 8, std::nullopt, row.blobId}}});
    EXPECT_EQ(isIntactModelFolder(folder.path(), row.pinned, true, row.pinnedCommit), row.intact);
    // What that hash found is what the check that reads nothing goes by.
    if (!row.blobId) {
      EXPECT_EQ(isIntactModelFolder(folder.path(), row.pinned, false, row.pinnedCommit), row.intact);
    }
  }
}

TEST(ModelFolderVerification, AManifestNamingAPathOutsideItsFolderIsRefused) {
  TempFolder folder;
  writeFileAtomically(folder / "x", "x");
  writeFileAtomically(folder / ".murmory-manifest.json",
                      R"({"repository":"o/m","revision":"main","commit":"c","files":[{"path":"../x","size":1}]})");
  EXPECT_FALSE(readModelManifest(folder.path()));
  EXPECT_FALSE(isVerifiedModelFolder(folder.path()));
  writeFileAtomically(folder / ".murmory-manifest.json", "not json");
  EXPECT_FALSE(isVerifiedModelFolder(folder.path()));
}

// Every file under `root` with its contents and modification time, to prove nothing changed.
std::map<std::string, std::string> snapshotOf(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    auto key = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      state[key] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      state[key] = readFile(entry.path()) + "@" +
                   std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count());
    } else {
      state[key] = "dir";
    }
  }
  return state;
}

// What a hash found outlives the process: a later one reads no model byte for an unchanged file,
// and hashes again whatever changed it.
TEST(ModelFileDigests, ALaterProcessTrustsTheRecordOnlyForTheSameFile) {
  TempFolder folder;
  const auto file = folder / "model.gguf";
  writeFileAtomically(file, "weights!");
  writeModelManifest(folder.path(), {"org/model", "main", std::string(40, 'a'),
                                     {{"model.gguf", 8, Sha256::hex("weights!"), std::nullopt}}});
  const auto hashedAfresh = [&] {
    forgetModelFileDigestsForTesting();
    const auto before = modelFileHashCountForTesting();
    EXPECT_TRUE(modelFileHashesTo(file, Sha256::hex("weights!")));
    return modelFileHashCountForTesting() != before;
  };
  EXPECT_TRUE(hashedAfresh());
  const auto record = folder / std::string(modelDigestRecordFileName);
  ASSERT_TRUE(fs::is_regular_file(record));
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(hashedAfresh());
  forgetModelFileDigestsForTesting();
  EXPECT_EQ(knownModelFileMatch(file, Sha256::hex("weights!")), true);  // reads the record, not the file

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"rewritten with the same bytes", [&] { writeFileAtomically(file, "weights!"); }},
      {"modification time", [&] { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1)); }},
      {"change time only", [&] { fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);
                                 fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace); }},
      {"record open to others", [&] { fs::permissions(record, fs::perms::others_write, fs::perm_options::add); }},
      {"record unreadable", [&] { writeFileAtomically(record, "{\"version\": 1, \"files\": "); }},
      {"record a link", [&] { const auto copy = folder / "elsewhere.json"; fs::copy_file(record, copy);
                              fs::remove(record); fs::create_symlink(copy, record); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Past the kernel's coarse clock tick, so a change time really differs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    change.apply();
    EXPECT_TRUE(hashedAfresh());
    if (fs::is_symlink(record)) fs::remove(record);
    if (!fs::exists(record) || (fs::status(record).permissions() & fs::perms::others_write) != fs::perms::none) {
      fs::remove(record);
      EXPECT_TRUE(hashedAfresh());  // writes a trusted record again
    }
    EXPECT_FALSE(hashedAfresh());
  }
}

// Only the product's own model folders, those with a manifest, are written to.
TEST(ModelFileDigests, AFolderWithoutAManifestGetsNoRecord) {
  TempFolder folder;
  writeFileAtomically(folder / "model.gguf", "weights!");
  EXPECT_TRUE(modelFileHashesTo(folder / "model.gguf", Sha256::hex("weights!")));
  EXPECT_FALSE(fs::exists(folder / std::string(modelDigestRecordFileName)));
}

TEST(HuggingFaceCache, OffersOnlyBlobsThatHashToTheirNamesAndNeverChangesTheCache) {
  TempFolder root;
  const std::string commit = "89abcdef0123456789abcdef0123456789abcdef";
  auto repo = root / "models--org--model";
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "refs");
  fs::create_directories(repo / "snapshots" / commit / "sub");
  fs::create_directories(root / "elsewhere");
  writeFileAtomically(repo / "refs/main", commit + "\n");

  auto addBlob = [&](const std::string& name, const std::string& content, const std::string& file) {
    writeFileAtomically(repo / "blobs" / name, content);
    auto depth = std::count(file.begin(), file.end(), '/');
    std::string up = "../../";
    for (long i = 0; i < depth; ++i) up += "../";
    fs::create_symlink(up + "blobs/" + name, repo / "snapshots" / commit / file);
  };
  addBlob(Sha256::hex("good weights"), "good weights", "model.gguf");
  addBlob(Sha256::hex("what it should be"), "tampered", "bad.gguf");
  writeFileAtomically(root / "elsewhere/config.json", "{}");
  addBlob("ce013625030ba8dba906f756967f9e9ca394464a", "hello\n", "sub/hello.txt");  // git object id
  fs::create_symlink("../../../elsewhere/config.json", repo / "snapshots" / commit / "escape.json");
  writeFileAtomically(repo / "snapshots" / commit / "plain.json", "{}");  // not a link: unverifiable

  auto before = snapshotOf(root.path());
  HuggingFaceCache cache(root.path());
  EXPECT_EQ(cache.verifiedFile("org/model", "main", "model.gguf"), repo / "blobs" / Sha256::hex("good weights"));
  EXPECT_EQ(cache.verifiedFile("org/model", commit, "model.gguf"), repo / "blobs" / Sha256::hex("good weights"));
  EXPECT_TRUE(cache.verifiedFile("org/model", "main", "sub/hello.txt"));
  for (const char* file : {"bad.gguf", "escape.json", "plain.json", "absent.bin", "../refs/main"}) {
    EXPECT_FALSE(cache.verifiedFile("org/model", "main", file)) << file;
  }
  EXPECT_FALSE(cache.verifiedFile("org/model", "other-branch", "model.gguf"));
  EXPECT_FALSE(cache.verifiedFile("org/../model", "main", "model.gguf"));
  EXPECT_EQ(snapshotOf(root.path()), before);
}

}  // namespace
