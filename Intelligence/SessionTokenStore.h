#pragma once
// Keeps the maker cloud's one session token across launches. The token is a secret: no store
// logs, prints or shows it, or writes it anywhere but the keychain item (or memory).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Error.h"

namespace murmory::platform {
class Keychain;
}

namespace murmory::ai {

// The keychain's status code, unchanged; no message of its own beyond it.
class KeychainError : public platform::Error {
 public:
  explicit KeychainError(std::int32_t status)
      : Error(status, "The keychain could not save the session (status " + std::to_string(status) + ")."),
        status_(status) {}
  std::int32_t status() const noexcept { return status_; }
  bool operator==(const KeychainError& other) const { return status_ == other.status_; }

  static constexpr std::int32_t errSecNotAvailable = -25291;
  static constexpr std::int32_t errSecItemNotFound = -25300;
  static constexpr std::int32_t errSecIO = -36;

 private:
  std::int32_t status_;
};

// Calls may block (the keychain answers over D-Bus or from disk): coroutines offload them.
class SessionTokenStore {
 public:
  virtual ~SessionTokenStore() = default;
  // The stored token, or none on any failure.
  virtual std::optional<std::string> load() = 0;
  // Stores the token in place of any earlier one; throws KeychainError and then leaves
  // the stored item as it was.
  virtual void save(const std::string& token) = 0;
  // Forgets the token; never fails.
  virtual void remove() = 0;
};

// One item (service, account) of the platform keychain. Holds no state but the names.
class KeychainSessionTokenStore : public SessionTokenStore {
 public:
  static constexpr const char* defaultService = "com.larkwell.Murmory.session";
  static constexpr const char* defaultAccount = "session-token";

  KeychainSessionTokenStore(std::shared_ptr<platform::Keychain> keychain, std::string service, std::string account);
  std::optional<std::string> load() override;
  void save(const std::string& token) override;
  void remove() override;

 private:
  std::shared_ptr<platform::Keychain> keychain_;
  std::string service_;
  std::string account_;
};

// The token in memory only, for tests and machines without a keychain. Thread-safe.
class InMemorySessionTokenStore : public SessionTokenStore {
 public:
  InMemorySessionTokenStore(std::optional<std::string> token, bool failsToSave)
      : token_(std::move(token)), failsToSave_(failsToSave) {}
  std::optional<std::string> token() const;
  bool failsToSave() const;
  void setFailsToSave(bool fails);

  std::optional<std::string> load() override;
  void save(const std::string& token) override;  // errSecNotAvailable while failsToSave
  void remove() override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;  // GUARDED_BY(mutex_)
  bool failsToSave_;                  // GUARDED_BY(mutex_)
};

}  // namespace murmory::ai
