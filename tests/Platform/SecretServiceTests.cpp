// The system keychain against a real Secret Service: a private D-Bus session with its own
// gnome-keyring, so the user's keyring is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Keychain.h"

extern char** environ;

using namespace murmory::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Starts `argv` with the current environment plus `extra`; optional pipes to its stdin/stdout.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int* stdinFd,
            int* stdoutFd) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd != nullptr) {
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  if (stdoutFd != nullptr) {
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (stdinFd != nullptr) {
    ::close(in[0]);
    *stdinFd = in[1];
  }
  if (stdoutFd != nullptr) {
    ::close(out[1]);
    *stdoutFd = out[0];
  }
  return pid;
}

class SecretServiceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon is not installed";
    }
    std::string pattern = (fs::temp_directory_path() / "murmory-secrets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "run");
    fs::permissions(folder_ / "run", fs::perms::owner_all);
    environment_ = {"HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
                    "XDG_DATA_HOME=" + (folder_ / "data").string(),
                    "XDG_CONFIG_HOME=" + (folder_ / "config").string()};

    int out = -1;
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, environment_, nullptr, &out);
    ASSERT_GT(bus_, 0);
    std::string address;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    ASSERT_FALSE(address.empty());
    environment_.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);

    int in = -1;
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, environment_,
                     &in, nullptr);
    ASSERT_GT(keyring_, 0);
    // --unlock reads the login keyring's password from stdin up to end of file.
    ASSERT_EQ(::write(in, "test-password", 13), 13);
    ::close(in);
    ASSERT_TRUE(waitForSecretService(address));

    // The keychain under test reads the same variables from this process.
    for (const auto& entry : environment_) {
      std::string name = entry.substr(0, entry.find('='));
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
    }
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    for (pid_t pid : {keyring_, bus_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
  }

  bool waitForSecretService(const std::string& address) {
    std::string command = "DBUS_SESSION_BUS_ADDRESS='" + address +
                          "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                          "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
    for (int i = 0; i < 200; ++i) {
      if (FILE* p = ::popen(command.c_str(), "r")) {
        std::string reply;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p) != nullptr) reply += buffer;
        ::pclose(p);
        if (reply.find("boolean true") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path folder_;
  std::vector<std::string> environment_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

TEST_F(SecretServiceSession, SecretsGoToTheSecretServiceAndNotToTheFile) {
  auto keychain = makeSystemKeychain();
  keychain->write("openai", "apiKey", "sk-in-the-keyring");
  EXPECT_EQ(keychain->read("openai", "apiKey"), "sk-in-the-keyring");
  // A second keychain object (a later run) finds it in the service as well.
  EXPECT_EQ(makeSystemKeychain()->read("openai", "apiKey"), "sk-in-the-keyring");
  fs::path file = folder_ / "config" / "murmory" / "secrets.json";
  EXPECT_EQ(makeFileKeychain(file.string())->read("openai", "apiKey"), std::nullopt);

  keychain->write("openai", "apiKey", "sk-replaced");
  EXPECT_EQ(keychain->read("openai", "apiKey"), "sk-replaced");
  keychain->remove("openai", "apiKey");
  EXPECT_EQ(keychain->read("openai", "apiKey"), std::nullopt);
  EXPECT_NO_THROW(keychain->remove("openai", "apiKey"));
}

}  // namespace
