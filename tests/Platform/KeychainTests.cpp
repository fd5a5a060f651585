#include "Platform/Keychain.h"
#include "Platform/Logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "support/CaseNames.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

using namespace murmory::platform;
namespace fs = std::filesystem;
using murmory::testing::LogCapture;
using murmory::testing::ScopedEnv;
using murmory::testing::TempFolder;

namespace {

using ::murmory::testing::PrintTo;

using murmory::testing::modeOf;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KeychainFolder : public ::testing::Test {
 protected:
  TempFolder temp_{fs::temp_directory_path(), "murmory-keychain-"};
  const fs::path& folder_ = temp_.path();
};

struct KeychainKind {
  const char* name;
  std::function<std::unique_ptr<Keychain>(const fs::path& folder)> make;
};

class KeychainContract : public KeychainFolder, public ::testing::WithParamInterface<KeychainKind> {};

TEST_P(KeychainContract, StoresReplacesAndRemovesPerServiceAndAccount) {
  auto keychain = GetParam().make(folder_);
  EXPECT_EQ(keychain->read("openai", "apiKey"), std::nullopt);
  keychain->write("openai", "apiKey", "sk-first");
  keychain->write("openai", "other", "sk-other");
  keychain->write("anthropic", "apiKey", "sk-ant");
  keychain->write("openai", "apiKey", "sk-second \"quoted\" ü");
  EXPECT_EQ(keychain->read("openai", "apiKey"), "sk-second \"quoted\" ü");
  EXPECT_EQ(keychain->read("openai", "other"), "sk-other");
  EXPECT_EQ(keychain->read("anthropic", "apiKey"), "sk-ant");

  keychain->remove("openai", "apiKey");
  EXPECT_EQ(keychain->read("openai", "apiKey"), std::nullopt);
  EXPECT_EQ(keychain->read("openai", "other"), "sk-other");
  EXPECT_NO_THROW(keychain->remove("openai", "apiKey"));
  EXPECT_NO_THROW(keychain->remove("never", "stored"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeychainContract,
    ::testing::Values(KeychainKind{"memory", [](const fs::path&) { return makeMemoryKeychain(); }},
                      KeychainKind{"file",
                                   [](const fs::path& folder) {
                                     return makeFileKeychain((folder / "murmory" / "secrets.json").string());
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeychainFolder, FileKeychainIsPrivateAndSurvivesReopening) {
  fs::path file = folder_ / "murmory" / "secrets.json";
  makeFileKeychain(file.string())->write("cloud", "session", "token-1");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(makeFileKeychain(file.string())->read("cloud", "session"), "token-1");

  // A file someone made readable is private again after the next write.
  ::chmod(file.c_str(), 0644);
  makeFileKeychain(file.string())->write("cloud", "session", "token-2");
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(KeychainFolder, DamagedSecretsFileReadsAsEmptyAndKeepsAPrivateCopy) {
  fs::path file = folder_ / "secrets.json";
  std::ofstream(file) << "{\"cloud\": ";
  ::chmod(file.c_str(), 0600);
  murmory::testing::LogCapture logged;
  auto keychain = makeFileKeychain(file.string());
  EXPECT_EQ(keychain->read("cloud", "session"), std::nullopt);
  fs::path copy;
  for (const auto& entry : fs::directory_iterator(folder_))
    if (entry.path().filename().string().starts_with("secrets.json.corrupt-")) copy = entry.path();
  ASSERT_FALSE(copy.empty()) << "a copy under its own name";
  EXPECT_EQ(contents(copy), "{\"cloud\": ");
  EXPECT_EQ(modeOf(copy), 0600u);
  // The log names the copy, not the folder in the user's home.
  EXPECT_TRUE(logged.mentions("secrets.json.corrupt"));
  EXPECT_FALSE(logged.mentions(fs::path(folder_).string()));
  keychain->write("cloud", "session", "fresh");
  EXPECT_EQ(keychain->read("cloud", "session"), "fresh");
}

TEST_F(KeychainFolder, FileKeychainReportsAWriteItCannotMake) {
  fs::path blocker = folder_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  auto keychain = makeFileKeychain((blocker / "secrets.json").string());
  try {
    keychain->write("cloud", "session", "token");
    FAIL() << "write into a file path succeeded";
  } catch (const KeychainError& e) {
    EXPECT_EQ(e.code(), KeychainErrorCode::failed);
  }
}

struct BusCase {
  const char* name;
  const char* busAddress;  // nullptr: no session bus at all
};

class SystemKeychainFallback : public KeychainFolder, public ::testing::WithParamInterface<BusCase> {};

TEST_P(SystemKeychainFallback, UsesThePrivateFileWhenNoSecretServiceAnswers) {
  ScopedEnv config("XDG_CONFIG_HOME", folder_.c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", GetParam().busAddress);
  auto keychain = makeSystemKeychain();
  keychain->write("openai", "apiKey", "sk-fallback");
  EXPECT_EQ(keychain->read("openai", "apiKey"), "sk-fallback");
  fs::path file = folder_ / "murmory" / "secrets.json";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(makeFileKeychain(file.string())->read("openai", "apiKey"), "sk-fallback");
  keychain->remove("openai", "apiKey");
  EXPECT_EQ(keychain->read("openai", "apiKey"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Buses, SystemKeychainFallback,
                         ::testing::Values(BusCase{"NoSessionBus", nullptr},
                                           BusCase{"BusThatDoesNotAnswer", "unix:path=/nonexistent/murmory-bus"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeychainFolder, SecretsNeverReachTheLog) {
  std::vector<std::string> lines;
  {
    LogCapture captured;
    ScopedEnv config("XDG_CONFIG_HOME", folder_.c_str());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murmory-bus");
    auto keychain = makeSystemKeychain();  // fails over to the file, which logs
    keychain->write("openai", "apiKey", "sk-never-logged");
    EXPECT_EQ(keychain->read("openai", "apiKey"), "sk-never-logged");
    std::ofstream(folder_ / "murmory" / "secrets.json") << "{\"openai\": {\"apiKey\": \"sk-never-logged\"";
    EXPECT_EQ(keychain->read("openai", "apiKey"), std::nullopt);  // damaged: logs, read as empty
    for (const auto& record : captured.records()) lines.push_back(record.message);
  }
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find("sk-never-logged"), std::string::npos) << line;
}

}  // namespace
