#pragma once
// Secrets (cloud API keys, session tokens). Values are never logged.
#include <memory>
#include <optional>
#include <string>

#include "Platform/Error.h"

namespace murmory::platform {

enum class KeychainErrorCode { unavailable, failed };
class KeychainError : public TypedError<KeychainErrorCode> {
 public:
  using TypedError::TypedError;
};

// Implementations are safe for concurrent use. Calls may block (the Secret Service answers over
// D-Bus, the file form does disk I/O): coroutines call them through offload().
class Keychain {
 public:
  virtual ~Keychain() = default;
  // nullopt when no secret is stored for (service, account).
  virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
  virtual void write(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removing an absent secret is not an error.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service (libsecret) when one answers on the session bus, otherwise a JSON file under
// the application's config folder created 0600.
std::unique_ptr<Keychain> makeSystemKeychain();
// The file-backed form, for tests and machines without a Secret Service.
std::unique_ptr<Keychain> makeFileKeychain(const std::string& filePath);
// An in-memory keychain for tests.
std::unique_ptr<Keychain> makeMemoryKeychain();

}  // namespace murmory::platform
