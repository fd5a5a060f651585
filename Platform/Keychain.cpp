#include "Platform/Keychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"

namespace murmory::platform {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
const Logger log("Keychain");

// Secrets themselves never reach a log line; only what happened and where.

class MemoryKeychain final : public Keychain {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find({service, account});
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    secrets_[{service, account}] = secret;
  }
  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    secrets_.erase({service, account});
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

// {"service": {"account": "secret"}}, readable only by the user.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(fs::path file) : file_(std::move(file)) {}

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    json all = load();
    auto s = all.find(service);
    if (s == all.end() || !s->is_object()) return std::nullopt;
    auto a = s->find(account);
    if (a == s->end() || !a->is_string()) return std::nullopt;
    return a->get<std::string>();
  }

  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    json all = load();
    if (!all[service].is_object()) all[service] = json::object();
    all[service][account] = secret;
    save(all);
  }

  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    json all = load();
    auto s = all.find(service);
    if (s == all.end() || !s->is_object() || !s->contains(account)) return;
    s->erase(account);
    if (s->empty()) all.erase(s);
    save(all);
  }

 private:
  json load() {
    std::string text;
    try {
      text = readFile(file_, 4 * 1024 * 1024);
    } catch (const FileError& e) {
      if (e.code() == FileErrorCode::notFound) return json::object();
      if (e.code() != FileErrorCode::tooLarge) {
        throw KeychainError(KeychainErrorCode::failed, "The stored secrets could not be read.");
      }
    }
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
    // Keep the damaged file aside (still private) so the next write does not destroy it.
    if (auto copy = keepDamagedCopy(file_)) {
      // Names only: the folder lies in the user's home.
      log.error("Secrets file is damaged; reading it as empty (copy kept beside it as {})", pub(copy->filename().string()));
    } else {
      log.error("Secrets file is damaged; reading it as empty (no copy could be kept)");
    }
    return json::object();
  }

  void save(const json& all) {
    std::string text;
    try {
      text = all.dump(2) + "\n";
    } catch (const json::exception&) {
      throw KeychainError(KeychainErrorCode::failed, "The secret is not valid text and could not be saved.");
    }
    try {
      fs::path folder = file_.parent_path();
      if (!folder.empty()) makePrivateFolder(folder, LooseFolder::tighten);
      // A rewrite also narrows an existing file that others could read.
      writeFileAtomically(file_, text, 0600);
    } catch (const std::exception& e) {
      log.error("Could not save secrets to {}: {}", pub(file_.filename().string()), platform::failure(e));
      throw KeychainError(KeychainErrorCode::failed, "The secret could not be saved.");
    }
  }

  fs::path file_;
  std::mutex mutex_;
};

const SecretSchema* secretSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.larkwell.Murmory.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The Secret Service first; once it fails, the file for the rest of the run. A secret written to
// the file while the service was failing is still found there later.
class SystemKeychain final : public Keychain {
 public:
  explicit SystemKeychain(std::unique_ptr<Keychain> file) : file_(std::move(file)) {}

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    if (serviceUsable()) {
      GError* error = nullptr;
      gchar* found = secret_password_lookup_sync(secretSchema(), nullptr, &error, "service", service.c_str(),
                                                 "account", account.c_str(), nullptr);
      if (error == nullptr) {
        if (found != nullptr) {
          std::string secret(found);
          secret_password_free(found);
          return secret;
        }
      } else {
        serviceFailed(error);
      }
    }
    return file_->read(service, account);
  }

  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    if (serviceUsable()) {
      GError* error = nullptr;
      std::string label = std::string(kProductName) + ": " + service;
      secret_password_store_sync(secretSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                 &error, "service", service.c_str(), "account", account.c_str(), nullptr);
      if (error == nullptr) {
        // No stale copy may outlive the one in the Secret Service.
        try {
          file_->remove(service, account);
        } catch (const KeychainError&) {
        }
        return;
      }
      serviceFailed(error);
    }
    file_->write(service, account, secret);
  }

  void remove(const std::string& service, const std::string& account) override {
    if (serviceUsable()) {
      GError* error = nullptr;
      secret_password_clear_sync(secretSchema(), nullptr, &error, "service", service.c_str(), "account",
                                 account.c_str(), nullptr);
      if (error != nullptr) serviceFailed(error);
    }
    file_->remove(service, account);
  }

 private:
  bool serviceUsable() {
    std::lock_guard lock(mutex_);
    return usable_;
  }
  void serviceFailed(GError* error) {
    log.error("Secret Service failed ({}); using the secrets file", pub(std::string(error->message)));
    g_error_free(error);
    std::lock_guard lock(mutex_);
    usable_ = false;
  }

  std::unique_ptr<Keychain> file_;
  std::mutex mutex_;
  bool usable_ = true;
};
}  // namespace

std::unique_ptr<Keychain> makeSystemKeychain() {
  fs::path folder = paths::applicationConfig();
  try {
    makePrivateFolder(folder, LooseFolder::tighten);
  } catch (const FileError& e) {
    // Saving a secret makes it again and says why it could not.
    log.error("The settings folder could not be made private: {}", failure(e));
  }
  auto file = makeFileKeychain((folder / "secrets.json").string());
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a session bus libsecret would try to start one; there is no Secret Service to find.
  if (bus == nullptr || bus[0] == '\0') return file;
  return std::make_unique<SystemKeychain>(std::move(file));
}

std::unique_ptr<Keychain> makeFileKeychain(const std::string& filePath) {
  return std::make_unique<FileKeychain>(filePath);
}

std::unique_ptr<Keychain> makeMemoryKeychain() { return std::make_unique<MemoryKeychain>(); }

}  // namespace murmory::platform
