#include "Intelligence/AccountManager.h"

#include "Platform/Logger.h"

namespace murmory::ai {

AccountManager& AccountManager::shared() {
  static AccountManager manager;
  return manager;
}

std::optional<std::string> AccountManager::sessionToken() const {
  std::lock_guard lock(mutex_);
  return sessionToken_;
}

void AccountManager::setSessionToken(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  sessionToken_ = std::move(token);
}

void AccountManager::handleSessionRejected(const std::optional<std::string>& token) {
  {
    std::lock_guard lock(mutex_);
    if (!sessionToken_ || (token && *token != *sessionToken_)) return;
    sessionToken_.reset();
  }
  static const platform::Logger log("AccountManager");
  log.info("Murmory Cloud rejected the session. Signed out.");
}

}  // namespace murmory::ai
