#pragma once
// Test support for the AI service: keychains that fail on purpose, settings in a temporary folder.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Keychain.h"

namespace murmory::ai::testing {

// Remembers secrets in memory; writes (and removals, when asked) fail while `failWrites` is set.
class FlakyKeychain : public platform::Keychain {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(service + "/" + account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    if (failWrites) throw platform::KeychainError(platform::KeychainErrorCode::failed, "keychain refused the write");
    items_[service + "/" + account] = secret;
  }
  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (failWrites) throw platform::KeychainError(platform::KeychainErrorCode::failed, "keychain refused the removal");
    items_.erase(service + "/" + account);
  }
  bool failWrites = false;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

}  // namespace murmory::ai::testing
