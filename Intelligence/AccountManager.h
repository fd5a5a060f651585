#pragma once
// The account of the maker's cloud: the least that text generation needs of it, the one session
// token and its rejection. Thread-safe.
#include <mutex>
#include <optional>
#include <string>

namespace murmory::ai {

class AccountManager {
 public:
  static AccountManager& shared();

  AccountManager() = default;
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  std::optional<std::string> sessionToken() const;
  bool isSignedIn() const { return sessionToken().has_value(); }
  void setSessionToken(std::optional<std::string> token);

  // The cloud refused `token`: when it is none or still the stored session, the user is signed
  // out; a token the account no longer holds changes nothing (a newer sign-in stays).
  void handleSessionRejected(const std::optional<std::string>& token);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> sessionToken_;  // GUARDED_BY(mutex_)
};

}  // namespace murmory::ai
