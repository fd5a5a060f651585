// The system keychain against a real Secret Service: a private D-Bus session with its own
// gnome-keyring, so the user's keyring is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Keychain.h"
#include "support/Eventually.h"
#include "support/Installed.h"
#include "support/Process.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

using namespace murmory::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using murmory::testing::eventually;
using murmory::testing::ScopedEnv;
using murmory::testing::spawnProcess;
using murmory::testing::stopProcess;
using murmory::testing::TempFolder;

namespace {

class SecretServiceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMORY_REQUIRE_INSTALLED(
        ::access("/usr/bin/gnome-keyring-daemon", X_OK) == 0 && ::access("/usr/bin/dbus-daemon", X_OK) == 0,
        "gnome-keyring-daemon or dbus-daemon");
    folder_.emplace(fs::temp_directory_path(), "murmory-secrets-");
    const fs::path& folder = folder_->path();
    fs::create_directories(folder / "run");
    fs::permissions(folder / "run", fs::perms::owner_all);
    environment_ = {"HOME=" + folder.string(), "XDG_RUNTIME_DIR=" + (folder / "run").string(),
                    "XDG_DATA_HOME=" + (folder / "data").string(), "XDG_CONFIG_HOME=" + (folder / "config").string()};

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    bus_ = spawnProcess({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                        {.environment = environment_, .descriptors = {{out[1], 1}}});
    ::close(out[1]);
    ASSERT_GT(bus_, 0);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    ASSERT_FALSE(address.empty());
    environment_.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);

    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    keyring_ = spawnProcess({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                            {.environment = environment_, .descriptors = {{in[0], 0}}});
    ::close(in[0]);
    ASSERT_GT(keyring_, 0);
    // --unlock reads the login keyring's password from stdin up to end of file.
    ASSERT_EQ(::write(in[1], "test-password", 13), 13);
    ::close(in[1]);
    ASSERT_TRUE(eventually([&] { return secretServiceAnswers(address); }));

    // The keychain under test reads the same variables from this process.
    for (const auto& entry : environment_) {
      const std::string name = entry.substr(0, entry.find('='));
      scoped_.push_back(std::make_unique<ScopedEnv>(name, entry.substr(name.size() + 1)));
    }
  }

  void TearDown() override {
    scoped_.clear();
    stopProcess(keyring_);
    stopProcess(bus_);
  }

  static bool secretServiceAnswers(const std::string& address) {
    std::string command = "DBUS_SESSION_BUS_ADDRESS='" + address +
                          "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                          "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
    std::string reply;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, p) != nullptr) reply += buffer;
      ::pclose(p);
    }
    return reply.find("boolean true") != std::string::npos;
  }

  std::optional<TempFolder> folder_;
  std::vector<std::string> environment_;
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

TEST_F(SecretServiceSession, SecretsGoToTheSecretServiceAndNotToTheFile) {
  auto keychain = makeSystemKeychain();
  keychain->write("openai", "apiKey", "sk-in-the-keyring");
  EXPECT_EQ(keychain->read("openai", "apiKey"), "sk-in-the-keyring");
  // A second keychain object (a later run) finds it in the service as well.
  EXPECT_EQ(makeSystemKeychain()->read("openai", "apiKey"), "sk-in-the-keyring");
  fs::path file = folder_->path() / "config" / "murmory" / "secrets.json";
  EXPECT_EQ(makeFileKeychain(file.string())->read("openai", "apiKey"), std::nullopt);

  keychain->write("openai", "apiKey", "sk-replaced");
  EXPECT_EQ(keychain->read("openai", "apiKey"), "sk-replaced");
  keychain->remove("openai", "apiKey");
  EXPECT_EQ(keychain->read("openai", "apiKey"), std::nullopt);
  EXPECT_NO_THROW(keychain->remove("openai", "apiKey"));
}

}  // namespace
