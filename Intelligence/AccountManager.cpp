#include "Intelligence/AccountManager.h"

#include <asio/experimental/as_tuple.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <future>

#include "Intelligence/MurmoryCloudErrorBody.h"
#include "Platform/Concurrency.h"
#include "Platform/Keychain.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/ServiceEndpoints.h"
#include "Platform/Unicode.h"
#include "Platform/UserDefaults.h"

// g++ 12 reports asio's coroutine frames as a mismatched new and delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

namespace unicode = platform::unicode;
using nlohmann::json;
using platform::UrlError;
using platform::UrlErrorCode;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("AccountManager");
  return log;
}

std::string normalizedEmail(const std::string& email) { return unicode::lowercased(unicode::trim(email)); }

bool hasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The answer's body up to `limit` bytes; none when it is longer or breaks off.
asio::awaitable<std::optional<std::string>> readBounded(platform::HttpResponse& response, std::size_t limit) {
  try {
    co_return co_await response.readAll(limit);
  } catch (const UrlError& error) {
    if (error.code() == UrlErrorCode::cancelled) throw;
    co_return std::nullopt;
  }
}

json objectOf(const std::optional<std::string>& body) {
  if (!body) return json::object();
  json parsed = json::parse(*body, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

std::optional<std::string> stringMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string joinPath(std::string base, const std::string& path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + path;
}

}  // namespace

// ---- AccountDeletionError ----

AccountDeletionError::AccountDeletionError(Kind kind, int status, std::optional<std::string> message)
    : Error(static_cast<int>(kind), describe(kind, status, message)),
      kind_(kind),
      status_(status),
      message_(std::move(message)) {}

AccountDeletionError AccountDeletionError::failed(int status, std::optional<std::string> message) {
  return AccountDeletionError(Kind::failed, status, std::move(message));
}
AccountDeletionError AccountDeletionError::notSignedIn() { return {Kind::notSignedIn, 0, std::nullopt}; }
AccountDeletionError AccountDeletionError::sessionExpired() { return {Kind::sessionExpired, 0, std::nullopt}; }
AccountDeletionError AccountDeletionError::network() { return {Kind::network, 0, std::nullopt}; }
AccountDeletionError AccountDeletionError::notConfirmed() { return {Kind::notConfirmed, 0, std::nullopt}; }

std::string AccountDeletionError::describe(Kind kind, int status, const std::optional<std::string>& message) {
  const std::string support = AccountManager::supportAddress;
  switch (kind) {
    case Kind::notSignedIn:
      return "You're not signed in to Murmory Cloud.";
    case Kind::sessionExpired:
      return "Your sign-in had expired, so Murmory signed you out. Sign in again, then delete the account.";
    case Kind::network:
      return "Murmory couldn't reach Murmory Cloud. Check your internet connection and try again.";
    case Kind::notConfirmed:
      return "Murmory Cloud didn't confirm that the account was deleted. Try again, or email " + support + ".";
    case Kind::failed: {
      const std::string trimmed = message ? unicode::trim(*message) : std::string();
      if (status >= 400 && status <= 499 && !trimmed.empty()) {
        const char last = trimmed.back();
        const std::string stop = (last == '.' || last == '!' || last == '?') ? "" : ".";
        return "Murmory Cloud couldn't delete the account: " + trimmed + stop + " If this keeps happening, email " +
               support + ".";
      }
      if (status >= 1) {
        return "Murmory Cloud couldn't delete the account (HTTP " + std::to_string(status) + "). Try again, or email " +
               support + ".";
      }
      return "Murmory Cloud couldn't delete the account. Try again, or email " + support + ".";
    }
  }
  return {};
}

// ---- the keychain queue ----

struct AccountManager::KeychainQueue {
  explicit KeychainQueue(std::shared_ptr<SessionTokenStore> store)
      : store(std::move(store)), strand(asio::make_strand(platform::workerPool())) {}
  std::shared_ptr<SessionTokenStore> store;
  asio::strand<asio::thread_pool::executor_type> strand;
};

void AccountManager::queueKeychain(std::function<void(SessionTokenStore&)> call) {
  auto queue = keychainQueue_;
  asio::post(queue->strand, [queue, call = std::move(call)] { call(*queue->store); });
}

void AccountManager::waitForKeychain() {
  std::promise<void> done;
  auto future = done.get_future();
  asio::post(keychainQueue_->strand, [&done] { done.set_value(); });
  future.wait();
}

// ---- construction and restore ----

AccountManager& AccountManager::shared() {
  static AccountManager* manager = [] {
    Collaborators collaborators;
    collaborators.defaults = &platform::UserDefaults::standard();
    collaborators.tokenStore = std::make_shared<KeychainSessionTokenStore>(
        std::shared_ptr<platform::Keychain>(platform::makeSystemKeychain()), KeychainSessionTokenStore::defaultService,
        KeychainSessionTokenStore::defaultAccount);
    collaborators.http = std::make_shared<platform::HttpClient>();
    collaborators.notificationCenter = &platform::NotificationCenter::defaultCenter();
    collaborators.apiBase = platform::ServiceEndpoints::configuredMakerBase(*collaborators.defaults);
    return new AccountManager(std::move(collaborators));
  }();
  return *manager;
}

AccountManager::AccountManager() : AccountManager(Collaborators{}) {}

AccountManager::AccountManager(Collaborators collaborators) : collaborators_(std::move(collaborators)) {
  if (!collaborators_.tokenStore) collaborators_.tokenStore = std::make_shared<InMemorySessionTokenStore>(std::nullopt, false);
  keychainQueue_ = std::make_shared<KeychainQueue>(collaborators_.tokenStore);
  loadStoredState();
}

AccountManager::~AccountManager() { waitForKeychain(); }

std::optional<std::string> AccountManager::storedToken(platform::UserDefaults* defaults, SessionTokenStore& store) {
  if (defaults) {
    const auto legacy = defaults->optionalText(legacySessionTokenKey);
    if (legacy && !legacy->empty()) {
      try {
        store.save(*legacy);
        defaults->remove(legacySessionTokenKey);
      } catch (const std::exception& error) {
        logger().error("Couldn't move the session token into the keychain: {}", platform::failure(error));
      }
      return legacy;
    }
  }
  auto token = store.load();
  if (token && token->empty()) return std::nullopt;
  return token;
}

void AccountManager::loadStoredState() {
  auto token = storedToken(collaborators_.defaults, *collaborators_.tokenStore);
  if (!token) return;
  std::optional<std::string> email;
  if (collaborators_.defaults) email = collaborators_.defaults->optionalText(userEmailKey);
  std::lock_guard lock(mutex_);
  state_.token = std::move(token);
  state_.authenticated = true;
  state_.email = std::move(email);
}

// ---- state ----

bool AccountManager::isAuthenticated() const {
  std::lock_guard lock(mutex_);
  return state_.authenticated;
}
std::optional<std::string> AccountManager::sessionToken() const {
  std::lock_guard lock(mutex_);
  return state_.token;
}
std::optional<std::string> AccountManager::userEmail() const {
  std::lock_guard lock(mutex_);
  return state_.email;
}
void AccountManager::setPropertyObserver(std::function<void(Property)> observer) {
  std::lock_guard lock(mutex_);
  propertyObserver_ = std::move(observer);
}

void AccountManager::changeProperty(Property property, const std::function<void(State&)>& change) {
  std::function<void(Property)> observer;
  {
    std::lock_guard lock(mutex_);
    change(state_);
    observer = propertyObserver_;
  }
  if (observer) observer(property);
}

void AccountManager::postIfChanged(const std::optional<std::string>& before) {
  if (sessionToken() == before) return;
  if (collaborators_.notificationCenter) collaborators_.notificationCenter->post(cloudAccountDidChange);
}

void AccountManager::applySession(const std::string& token, const std::optional<std::string>& email) {
  changeProperty(Property::sessionToken, [&](State& s) { s.token = token; });
  changeProperty(Property::isAuthenticated, [](State& s) { s.authenticated = true; });
  changeProperty(Property::userEmail, [&](State& s) { s.email = email; });
  queueKeychain([token](SessionTokenStore& store) {
    try {
      store.save(token);
    } catch (const std::exception& error) {
      // The session then lasts for this run only; the token goes nowhere else.
      logger().error("Saving the session token to the keychain failed: {}", platform::failure(error));
    }
  });
  if (auto* defaults = collaborators_.defaults) {
    defaults->remove(legacySessionTokenKey);
    if (email) {
      defaults->setText(userEmailKey, *email);
    } else {
      defaults->remove(userEmailKey);
    }
  }
}

void AccountManager::clearSession() {
  const auto before = sessionToken();
  changeProperty(Property::sessionToken, [](State& s) { s.token.reset(); });
  changeProperty(Property::isAuthenticated, [](State& s) { s.authenticated = false; });
  changeProperty(Property::userEmail, [](State& s) { s.email.reset(); });
  postIfChanged(before);
  queueKeychain([](SessionTokenStore& store) { store.remove(); });
  if (auto* defaults = collaborators_.defaults) {
    defaults->remove(legacySessionTokenKey);
    defaults->remove(userEmailKey);
  }
}

void AccountManager::setSessionToken(std::optional<std::string> token, std::optional<std::string> email) {
  if (!token) {
    clearSession();
    return;
  }
  const auto before = sessionToken();
  applySession(*token, email);
  postIfChanged(before);
}

void AccountManager::handleSessionRejected(const std::optional<std::string>& token) {
  const auto held = sessionToken();
  if (!held) return;
  // A late rejection of an earlier session must not end the current one.
  if (token && *token != *held) return;
  clearSession();
  logger().info("Murmory Cloud rejected the session. Signed out.");
}

void AccountManager::logout() {
  if (const auto token = sessionToken(); token && collaborators_.http && !collaborators_.apiBase.empty()) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = joinPath(collaborators_.apiBase, "v1/auth/logout");
    request.headers = {{"Authorization", "Bearer " + *token}};
    request.idleTimeout = collaborators_.requestTimeout;
    auto http = collaborators_.http;
    auto send = [http, request = std::move(request)]() -> asio::awaitable<void> {
      try {
        auto response = co_await http->send(request);
        (void)response;
      } catch (...) {
        // Nobody waits for the answer, and nothing is retried.
      }
    };
    platform::spawn(platform::mainContext(), std::move(send), asio::detached);
  }
  clearSession();
  logger().info("User signed out from Murmory");
}

// ---- sign-in ----

asio::awaitable<void> AccountManager::requestOTP(std::string email) {
  const std::string address = normalizedEmail(email);
  if (address.empty() || address.find('@') == std::string::npos) throw AccountManagerError(400, "Invalid email address.");
  if (!collaborators_.http || collaborators_.apiBase.empty()) throw AccountManagerError(400, notConfiguredMessage);
  platform::HttpRequest request;
  request.method = "POST";
  request.url = joinPath(collaborators_.apiBase, "v1/auth/send-otp");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json{{"email", address}}.dump();
  request.idleTimeout = collaborators_.requestTimeout;
  auto http = collaborators_.http;
  auto response = co_await http->send(request);
  if (response->status() == 200) {
    logger().info("OTP sent successfully to {}", address);
    co_return;
  }
  const int status = response->status();
  // Named before use: g++ 12 mishandles temporaries inside a co_await expression.
  const auto body = co_await readBounded(*response, maxAnswerBytes);
  const json object = objectOf(body);
  throw AccountManagerError(status, stringMember(object, "error").value_or("Failed to send code (HTTP " +
                                                                          std::to_string(status) + ")"));
}

asio::awaitable<void> AccountManager::verifyOTP(std::string email, std::string code) {
  const std::string address = normalizedEmail(email);
  const std::string trimmedCode = unicode::trim(code);
  if (address.empty() || unicode::characterCount(trimmedCode) != 6) {
    throw AccountManagerError(400, "Please enter a valid 6-digit code.");
  }
  if (!collaborators_.http || collaborators_.apiBase.empty()) throw AccountManagerError(400, notConfiguredMessage);
  platform::HttpRequest request;
  request.method = "POST";
  request.url = joinPath(collaborators_.apiBase, "v1/auth/verify-otp");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json{{"email", address}, {"code", trimmedCode}}.dump();
  request.idleTimeout = collaborators_.requestTimeout;
  auto http = collaborators_.http;
  auto response = co_await http->send(request);
  const int status = response->status();
  const auto body = co_await readBounded(*response, maxAnswerBytes);
  if (status != 200) {
    throw AccountManagerError(status, stringMember(objectOf(body), "error")
                                          .value_or("Verification failed (HTTP " + std::to_string(status) + ")"));
  }
  const auto token = stringMember(objectOf(body), "token");
  // A token that could never be sent in a header is as useless as none.
  if (!token || token->empty() || hasControlCharacter(*token)) throw AccountManagerError(500, "Malformed auth response.");
  const auto before = sessionToken();
  applySession(*token, address);
  postIfChanged(before);
}

// ---- deletion ----

namespace {

bool isTransientDeletionFailure(const UrlError& error) {
  switch (error.code()) {
    case UrlErrorCode::networkConnectionLost:
    case UrlErrorCode::timedOut:
    case UrlErrorCode::cannotConnectToHost:
    case UrlErrorCode::cannotFindHost:
      return true;
    default:
      return error.rawCode() == -1006;  // DNS lookup failed
  }
}

bool mayHaveArrived(const UrlError& error) {
  return error.code() == UrlErrorCode::networkConnectionLost || error.code() == UrlErrorCode::timedOut;
}

}  // namespace

asio::awaitable<void> AccountManager::deleteAccount(double retryDelay) {
  const auto held = sessionToken();
  if (!held) throw AccountDeletionError::notSignedIn();
  const std::string token = *held;
  if (!collaborators_.http || collaborators_.apiBase.empty()) {
    logger().error("Account deletion request failed: {}", platform::pub(std::string(notConfiguredMessage)));
    throw AccountDeletionError::network();
  }
  platform::HttpRequest request;
  request.method = "DELETE";
  request.url = joinPath(collaborators_.apiBase, "v1/account");
  request.headers = {{"Authorization", "Bearer " + token}};
  request.idleTimeout = collaborators_.requestTimeout;
  auto http = collaborators_.http;

  std::unique_ptr<platform::HttpResponse> response;
  bool retried = false;
  bool firstMayHaveArrived = false;
  try {
    response = co_await http->send(request);
  } catch (const UrlError& error) {
    if (!isTransientDeletionFailure(error)) {
      logger().error("Account deletion request failed: {}", platform::failure(error));
      throw AccountDeletionError::network();
    }
    firstMayHaveArrived = mayHaveArrived(error);
    logger().error("Account deletion dropped connection: {}; retrying once", platform::failure(error));
  }
  if (!response) {
    if (retryDelay > 0) {
      const double seconds = std::min(retryDelay, 86400.0);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds)));
      auto [waitError] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (waitError) throw AccountDeletionError::network();
    }
    retried = true;
    try {
      response = co_await http->send(request);
    } catch (const UrlError& error) {
      logger().error("Account deletion retry failed: {}", platform::failure(error));
      throw AccountDeletionError::network();
    }
  }

  const int status = response->status();
  if (status == 401) {
    if (retried && firstMayHaveArrived) {
      // A 401 here may mean the first request deleted the account and its session, or that the
      // session had simply expired: sign out, and let the user confirm rather than report a
      // deletion that may not have happened.
      handleSessionRejected(token);
      logger().error("Account deletion retry answered 401; the deletion is not confirmed");
      throw AccountDeletionError::notConfirmed();
    }
    handleSessionRejected(token);
    throw AccountDeletionError::sessionExpired();
  }
  const auto body = co_await readBounded(*response, maxAnswerBytes);
  const json object = objectOf(body);
  if (status == 200) {
    const auto deleted = object.find("deleted");
    if (deleted == object.end() || !deleted->is_boolean() || !deleted->get<bool>()) {
      logger().error("Account deletion answered 200 without deleted: true");
      throw AccountDeletionError::notConfirmed();
    }
    if (sessionToken() == token) clearSession();
    logger().info("Murmory Cloud account deleted");
    co_return;
  }
  const auto message = stringMember(object, "error");
  // The server's words are its own: private, like any text from outside.
  logger().error("Account deletion refused: HTTP {}, {}", status, message.value_or(std::string("no message")));
  throw AccountDeletionError::failed(status, message);
}

}  // namespace murmory::ai
