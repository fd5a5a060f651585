#include "Intelligence/SessionTokenStore.h"

#include "Platform/Keychain.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {
const platform::Logger& log() {
  static const platform::Logger logger("AccountManager");
  return logger;
}
}  // namespace

KeychainSessionTokenStore::KeychainSessionTokenStore(std::shared_ptr<platform::Keychain> keychain, std::string service,
                                                     std::string account)
    : keychain_(std::move(keychain)), service_(std::move(service)), account_(std::move(account)) {}

std::optional<std::string> KeychainSessionTokenStore::load() {
  try {
    auto token = keychain_->read(service_, account_);
    if (token && !platform::unicode::isValidUtf8(*token)) return std::nullopt;
    return token;
  } catch (...) {
    log().error("The session token couldn't be read; signed out: {}", platform::failure(std::current_exception()));
    return std::nullopt;
  }
}

void KeychainSessionTokenStore::save(const std::string& token) {
  // The platform keychain writes an item whole or not at all, replacing one of the same names.
  try {
    keychain_->write(service_, account_, token);
  } catch (const platform::KeychainError& error) {
    throw KeychainError(error.code() == platform::KeychainErrorCode::unavailable
                                   ? KeychainError::errSecNotAvailable
                                   : KeychainError::errSecIO);
  }
}

void KeychainSessionTokenStore::remove() {
  try {
    keychain_->remove(service_, account_);
  } catch (...) {
    // Forgetting never fails the caller; a missing item is no error.
    log().error("The session token couldn't be removed from the keychain: {}",
                platform::failure(std::current_exception()));
  }
}

std::optional<std::string> InMemorySessionTokenStore::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}
bool InMemorySessionTokenStore::failsToSave() const {
  std::lock_guard lock(mutex_);
  return failsToSave_;
}
void InMemorySessionTokenStore::setFailsToSave(bool fails) {
  std::lock_guard lock(mutex_);
  failsToSave_ = fails;
}
std::optional<std::string> InMemorySessionTokenStore::load() { return token(); }
void InMemorySessionTokenStore::save(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (failsToSave_) throw KeychainError(KeychainError::errSecNotAvailable);
  token_ = token;
}
void InMemorySessionTokenStore::remove() {
  std::lock_guard lock(mutex_);
  token_.reset();
}

}  // namespace murmory::ai
