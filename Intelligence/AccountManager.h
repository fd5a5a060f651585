#pragma once
// The one place that knows whether the user is signed in to Murmory Cloud and with which session:
// sign-in by an e-mailed one-time code, the session kept across launches, sign-out, account
// deletion, and `cloudAccountDidChange` on every change of the token.
//
// Reads (sessionToken, userEmail, isAuthenticated) are safe from any thread. The operations that
// change the session run on the main context; each snapshot, change and post happens without a
// suspension in between. Keychain calls leave through one serial queue, in call order, so a
// sign-out during a save never leaves a token stored. The session token is never logged, never put
// in a URL, an error text or any file but the keychain item.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Intelligence/SessionTokenStore.h"
#include "Platform/Error.h"

namespace murmory::platform {
class HttpClient;
class NotificationCenter;
class UserDefaults;
}  // namespace murmory::platform

namespace murmory::ai {

// Errors of requestOTP and verifyOTP: the HTTP status (or 400/500) and the user-facing text.
class AccountManagerError : public platform::Error {
 public:
  AccountManagerError(int code, const std::string& description) : Error(code, description) {}
  int code() const noexcept { return rawCode(); }
};

class AccountDeletionError : public platform::Error {
 public:
  enum class Kind { failed, notSignedIn, sessionExpired, network, notConfirmed };
  static AccountDeletionError failed(int status, std::optional<std::string> message);
  static AccountDeletionError notSignedIn();
  static AccountDeletionError sessionExpired();
  static AccountDeletionError network();
  static AccountDeletionError notConfirmed();

  Kind kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }
  const std::optional<std::string>& message() const noexcept { return message_; }
  bool operator==(const AccountDeletionError& other) const {
    return kind_ == other.kind_ && status_ == other.status_ && message_ == other.message_;
  }
  static std::string describe(Kind kind, int status, const std::optional<std::string>& message);

 private:
  AccountDeletionError(Kind kind, int status, std::optional<std::string> message);
  Kind kind_;
  int status_;
  std::optional<std::string> message_;
};

class AccountManager {
 public:
  static constexpr const char* cloudAccountDidChange = "com.larkwell.Murmory.cloudAccountDidChange";
  static constexpr const char* userEmailKey = "Murmory.UserEmail";
  static constexpr const char* legacySessionTokenKey = "Murmory.SessionToken";
  static constexpr const char* supportAddress = "support@larkwell.com";
  static constexpr const char* notConfiguredMessage = "Murmory Cloud is not configured on this computer.";
  // Auth answers are read at most this far; a longer body counts as unreadable.
  static constexpr std::size_t maxAnswerBytes = 64u << 10;

  enum class Property { isAuthenticated, sessionToken, userEmail };

  struct Collaborators {
    platform::UserDefaults* defaults = nullptr;        // none: nothing is remembered there
    std::shared_ptr<SessionTokenStore> tokenStore;     // none: an in-memory store
    std::shared_ptr<platform::HttpClient> http;        // none: maker calls fail as not configured
    platform::NotificationCenter* notificationCenter = nullptr;  // none: nothing is posted
    std::string apiBase;                               // the maker's API base; empty: not configured
    double requestTimeout = 60;                        // idle limit of every request
  };

  // Built on first use with the standard settings, the platform keychain, a new HTTP client, the
  // default notification centre and the maker's configured host. Its first use reads the keychain:
  // make it off the main thread at launch, before anyone reads the token.
  static AccountManager& shared();

  // Memory only: no settings, an in-memory store, nothing posted, not configured.
  AccountManager();
  // Restores a stored session (blocking on the store); posts nothing.
  explicit AccountManager(Collaborators collaborators);
  ~AccountManager();
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  bool isAuthenticated() const;
  bool isSignedIn() const { return isAuthenticated(); }
  std::optional<std::string> sessionToken() const;
  std::optional<std::string> userEmail() const;

  // Called synchronously after each property changes, in the order sessionToken, isAuthenticated,
  // userEmail on sign-in (and isAuthenticated... on sign-out), on the thread that changed it.
  void setPropertyObserver(std::function<void(Property)> observer);

  // Asks the cloud to e-mail a code. Throws AccountManagerError, or UrlError for transport failures.
  asio::awaitable<void> requestOTP(std::string email);
  // Exchanges the address and the code for a session and applies it.
  asio::awaitable<void> verifyOTP(std::string email, std::string code);
  // Applies a session obtained elsewhere (none: signs out); posts when the token changed.
  void setSessionToken(std::optional<std::string> token, std::optional<std::string> email = std::nullopt);
  // The cloud refused `token`: when it is none or still the held session, the user is signed out;
  // a token the account no longer holds changes nothing (a newer sign-in stays). Any thread.
  void handleSessionRejected(const std::optional<std::string>& token);
  // Tells the cloud without waiting, and signs out at once.
  void logout();
  // Deletes the signed-in account; throws AccountDeletionError. `retryDelay` seconds before the
  // one retry after a dropped connection (capped at a day).
  asio::awaitable<void> deleteAccount(double retryDelay);

  // The token to restore at launch: a legacy copy in the settings wins and is moved into the store.
  static std::optional<std::string> storedToken(platform::UserDefaults* defaults, SessionTokenStore& store);

  // Waits until every keychain call queued so far has been made (tests, orderly quit).
  void waitForKeychain();

 private:
  struct State {
    std::optional<std::string> token;
    std::optional<std::string> email;
    bool authenticated = false;
  };

  void loadStoredState();
  void applySession(const std::string& token, const std::optional<std::string>& email);
  void clearSession();
  void changeProperty(Property property, const std::function<void(State&)>& change);
  void postIfChanged(const std::optional<std::string>& before);
  void queueKeychain(std::function<void(SessionTokenStore&)> call);

  Collaborators collaborators_;
  mutable std::mutex mutex_;
  State state_;                                   // GUARDED_BY(mutex_)
  std::function<void(Property)> propertyObserver_;  // GUARDED_BY(mutex_)
  struct KeychainQueue;
  std::shared_ptr<KeychainQueue> keychainQueue_;
};

}  // namespace murmory::ai
