#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "Intelligence/AccountManager.h"
#include "Platform/Concurrency.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/UserDefaults.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using nlohmann::json;
using Property = AccountManager::Property;

struct Seen {
  std::string method, path, body, authorization, contentType;
};

// A token store whose saves wait for a gate: a slow keychain.
class GatedStore : public SessionTokenStore {
 public:
  testing::Gate gate;
  InMemorySessionTokenStore inner{std::nullopt, false};
  std::optional<std::string> load() override { return inner.load(); }
  void save(const std::string& token) override {
    gate.wait(std::chrono::seconds(5));
    inner.save(token);
  }
  void remove() override { inner.remove(); }
};

class AccountManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Routes match in the order they were added, so one route per method reads the current script.
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mutex);
        // Recorded here, not before routing: the body has arrived by now.
        seen.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                        req.get_header_value("Content-Type")});
        const auto it = handlers.find(req.path);
        if (it == handlers.end()) {
          res.status = 404;
          return;
        }
        handler = it->second;
      }
      handler(req, res);
    };
    server.routes().Post(".*", dispatch);
    server.routes().Delete(".*", dispatch);
    server.start();
    notifications = center.addObserver(AccountManager::cloudAccountDidChange, [this](const platform::Notification&) {
      ++posted;
    });
  }
  void TearDown() override {
    for (const auto& record : logs.records()) {
      for (const char* secret : {"tok-1", "tok-2", "tok-old", "123456", "Bearer"}) {
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
      }
    }
  }

  AccountManager::Collaborators collaborators(std::shared_ptr<SessionTokenStore> store = nullptr, double idleLimit = 30) {
    AccountManager::Collaborators c;
    c.defaults = &defaults;
    c.tokenStore = store ? store : this->store;
    c.http = http;
    c.notificationCenter = &center;
    c.apiBase = server.url("/");
    c.requestTimeout = idleLimit;
    return c;
  }
  template <class T>
  T run(asio::awaitable<T> operation) {
    return testing::runCoroutine(platform::mainContext(), std::move(operation));
  }
  void deliver() {
    platform::mainContext().restart();
    platform::mainContext().run();
    platform::mainContext().restart();
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex);
    handlers[path] = std::move(handler);
  }
  void answer(const std::string& path, int status, std::string body) {
    route(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  testing::LogCapture logs;
  testing::TempFolder folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  std::shared_ptr<InMemorySessionTokenStore> store = std::make_shared<InMemorySessionTokenStore>(std::nullopt, false);
  std::shared_ptr<platform::HttpClient> http = std::make_shared<platform::HttpClient>();
  platform::NotificationCenter center{platform::mainContext().get_executor()};
  platform::ObserverToken notifications;
  std::atomic<int> posted{0};
  std::mutex mutex;
  std::vector<Seen> seen;
  std::map<std::string, Handler> handlers;
  testing::LoopbackServer server;  // last: stopped before what its handlers use goes away
};

TEST_F(AccountManagerTest, SignInSendsTheNormalisedAddressAndCodeAndKeepsTheSession) {
  answer("/v1/auth/send-otp", 200, "");
  answer("/v1/auth/verify-otp", 200, R"({"token":"tok-1","extra":1})");
  AccountManager account(collaborators());
  std::vector<Property> changes;
  account.setPropertyObserver([&](Property p) { changes.push_back(p); });

  run(account.requestOTP("  Jane@Example.COM\n"));
  run(account.verifyOTP(" jane@example.com ", " 123456 "));
  account.waitForKeychain();
  deliver();

  const auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].path, "/v1/auth/send-otp");
  EXPECT_EQ(r[0].contentType, "application/json");
  EXPECT_EQ(r[0].authorization, "");
  EXPECT_EQ(json::parse(r[0].body), (json{{"email", "jane@example.com"}}));
  EXPECT_EQ(r[1].path, "/v1/auth/verify-otp");
  EXPECT_EQ(json::parse(r[1].body), (json{{"email", "jane@example.com"}, {"code", "123456"}}));

  EXPECT_EQ(changes, (std::vector<Property>{Property::sessionToken, Property::isAuthenticated, Property::userEmail}));
  EXPECT_TRUE(account.isAuthenticated());
  EXPECT_EQ(account.sessionToken(), "tok-1");
  EXPECT_EQ(account.userEmail(), "jane@example.com");
  EXPECT_EQ(store->token(), "tok-1");
  EXPECT_EQ(defaults.optionalText("Murmory.UserEmail"), "jane@example.com");
  EXPECT_EQ(posted, 1);

  account.setSessionToken("tok-1", "jane@example.com");  // the same token: nothing to tell
  deliver();
  EXPECT_EQ(posted, 1);
}

TEST_F(AccountManagerTest, SignInFailuresKeepTheSessionAndSayWhy) {
  AccountManager account(collaborators());
  account.setSessionToken("tok-old");
  deliver();
  posted = 0;
  auto codeAndText = [&](asio::awaitable<void> op) -> std::pair<int, std::string> {
    try {
      run(std::move(op));
    } catch (const AccountManagerError& e) {
      return {e.code(), e.what()};
    }
    return {0, ""};
  };
  using P = std::pair<int, std::string>;
  EXPECT_EQ(codeAndText(account.requestOTP("no-at-sign")), (P{400, "Invalid email address."}));
  EXPECT_EQ(codeAndText(account.requestOTP("   ")), (P{400, "Invalid email address."}));
  EXPECT_EQ(codeAndText(account.verifyOTP("a@b.c", "12345")), (P{400, "Please enter a valid 6-digit code."}));
  EXPECT_EQ(codeAndText(account.verifyOTP("a@b.c", "1234567")), (P{400, "Please enter a valid 6-digit code."}));
  EXPECT_TRUE(requests().empty());

  answer("/v1/auth/send-otp", 429, R"({"error":"Slow down"})");
  EXPECT_EQ(codeAndText(account.requestOTP("a@b.c")), (P{429, "Slow down"}));
  answer("/v1/auth/send-otp", 503, "<html>");
  EXPECT_EQ(codeAndText(account.requestOTP("a@b.c")), (P{503, "Failed to send code (HTTP 503)"}));
  answer("/v1/auth/send-otp", 204, "");
  EXPECT_EQ(codeAndText(account.requestOTP("a@b.c")), (P{204, "Failed to send code (HTTP 204)"}));
  answer("/v1/auth/send-otp", 400, std::string(70000, ' '));  // past the answer cap: unreadable
  EXPECT_EQ(codeAndText(account.requestOTP("a@b.c")), (P{400, "Failed to send code (HTTP 400)"}));

  for (std::string body : {R"({"other":"x"})", R"({"token":5})", R"({"token":""})", "{\"token\":\"a\\nb\"}", "[]"}) {
    answer("/v1/auth/verify-otp", 200, body);
    EXPECT_EQ(codeAndText(account.verifyOTP("a@b.c", "abcdef")), (P{500, "Malformed auth response."})) << body;
  }
  answer("/v1/auth/verify-otp", 401, R"({"error":"Wrong code"})");
  EXPECT_EQ(codeAndText(account.verifyOTP("a@b.c", "abcdef")), (P{401, "Wrong code"}));
  deliver();
  EXPECT_EQ(account.sessionToken(), "tok-old");
  EXPECT_EQ(posted, 0);

  auto unconfigured = collaborators();
  unconfigured.apiBase.clear();
  AccountManager offline(unconfigured);
  EXPECT_EQ(codeAndText(offline.requestOTP("a@b.c")), (P{400, "Murmory Cloud is not configured on this computer."}));
}

TEST_F(AccountManagerTest, RestoreOrder) {
  struct Row {
    std::optional<std::string> legacy, stored;
    bool failsToSave;
    std::optional<std::string> restored, storedAfter;
    bool legacyKept;
  };
  const Row rows[] = {
      {"tok-1", "tok-2", false, "tok-1", "tok-1", false},
      {"", "tok-2", false, "tok-2", "tok-2", true},
      {std::nullopt, "", false, std::nullopt, "", false},
      {std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, false},
      {"tok-1", "tok-2", true, "tok-1", "tok-2", true},
  };
  for (const auto& row : rows) {
    defaults.remove("Murmory.SessionToken");
    if (row.legacy) defaults.setText("Murmory.SessionToken", *row.legacy);
    defaults.setText("Murmory.UserEmail", "jane@example.com");
    auto rowStore = std::make_shared<InMemorySessionTokenStore>(row.stored, row.failsToSave);
    AccountManager account(collaborators(rowStore));
    EXPECT_EQ(account.sessionToken(), row.restored);
    EXPECT_EQ(account.isAuthenticated(), row.restored.has_value());
    EXPECT_EQ(account.userEmail(), row.restored ? std::optional<std::string>("jane@example.com") : std::nullopt);
    EXPECT_EQ(rowStore->token(), row.storedAfter);
    EXPECT_EQ(defaults.contains("Murmory.SessionToken"), row.legacyKept);
  }
  deliver();
  EXPECT_EQ(posted, 0);  // restoring tells nobody
}

TEST_F(AccountManagerTest, ALateRejectionOfAnOlderTokenNeverEndsANewerSession) {
  AccountManager account(collaborators());
  account.handleSessionRejected(std::nullopt);  // signed out: nothing
  account.setSessionToken("tok-1");
  account.setSessionToken("tok-2");
  deliver();
  EXPECT_EQ(posted, 2);
  account.handleSessionRejected("tok-1");
  EXPECT_EQ(account.sessionToken(), "tok-2");
  account.handleSessionRejected(std::nullopt);
  EXPECT_FALSE(account.isAuthenticated());
  deliver();
  EXPECT_EQ(posted, 3);
  EXPECT_EQ(logs.countStartingWith("AccountManager", "Murmory Cloud rejected the session. Signed out."), 1u);
}

TEST_F(AccountManagerTest, LogoutTellsTheCloudWithoutWaitingAndForgetsEverything) {
  testing::Gate slow;
  route("/v1/auth/logout", [&](const httplib::Request&, httplib::Response& res) {
    slow.wait(std::chrono::seconds(5));
    res.status = 500;
  });
  AccountManager account(collaborators());
  account.setSessionToken("tok-1", "jane@example.com");
  deliver();
  account.logout();
  // Signed out before the request has an answer.
  EXPECT_FALSE(account.isAuthenticated());
  EXPECT_EQ(account.userEmail(), std::nullopt);
  slow.open();
  deliver();
  account.waitForKeychain();
  const auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].authorization, "Bearer tok-1");
  EXPECT_EQ(r[0].body, "");
  EXPECT_EQ(store->token(), std::nullopt);
  EXPECT_FALSE(defaults.contains("Murmory.UserEmail"));
  EXPECT_EQ(posted, 2);

  account.logout();  // signed out: no request, no notice
  deliver();
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(posted, 2);
}

TEST_F(AccountManagerTest, ASignOutDuringASlowSaveLeavesNoTokenStored) {
  auto gated = std::make_shared<GatedStore>();
  AccountManager account(collaborators(gated));
  account.setSessionToken("tok-1");
  account.setSessionToken(std::nullopt);
  gated->gate.open();
  account.waitForKeychain();
  EXPECT_EQ(gated->inner.token(), std::nullopt);
}

TEST_F(AccountManagerTest, AFailingKeychainKeepsTheSessionForThisRunOnly) {
  answer("/v1/auth/verify-otp", 200, R"({"token":"tok-1"})");
  auto failing = std::make_shared<InMemorySessionTokenStore>(std::nullopt, true);
  {
    AccountManager account(collaborators(failing));
    run(account.verifyOTP("a@b.c", "123456"));
    account.waitForKeychain();
    EXPECT_EQ(account.sessionToken(), "tok-1");
  }
  EXPECT_FALSE(defaults.contains("Murmory.SessionToken"));
  AccountManager relaunched(collaborators(failing));
  EXPECT_FALSE(relaunched.isAuthenticated());
}

// ---- deletion ----

struct DeletionOutcome {
  std::optional<AccountDeletionError::Kind> error;
  std::string description;
};

class AccountDeletionTest : public AccountManagerTest {
 protected:
  DeletionOutcome remove(AccountManager& account, double retryDelay = 0) {
    try {
      run(account.deleteAccount(retryDelay));
      return {};
    } catch (const AccountDeletionError& e) {
      return {e.kind(), e.what()};
    }
  }
  // The first `stalls` requests get no answer past the idle limit; later ones answer.
  void script(int stalls, int status, std::string body) {
    route("/v1/account", [this, stalls, status, body](const httplib::Request&, httplib::Response& res) {
      if (++served <= stalls) stallGate.wait(std::chrono::seconds(5));
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  void TearDown() override {
    stallGate.open();
    server.stop();
    AccountManagerTest::TearDown();
  }
  std::atomic<int> served{0};
  testing::Gate stallGate;
};

TEST_F(AccountDeletionTest, OutcomesByAnswer) {
  using Kind = AccountDeletionError::Kind;
  struct Row {
    int stalls, status;
    std::string body;
    std::optional<Kind> error;
    bool signedOutAfter;
    std::size_t requests;
  };
  const Row rows[] = {
      {0, 200, R"({"deleted":true})", std::nullopt, true, 1},
      {0, 200, R"({"deleted":false})", Kind::notConfirmed, false, 1},
      {0, 200, "", Kind::notConfirmed, false, 1},
      {0, 200, "not json", Kind::notConfirmed, false, 1},
      {0, 200, R"({"deleted":"true"})", Kind::notConfirmed, false, 1},
      {0, 401, "", Kind::sessionExpired, true, 1},
      {0, 403, R"({"error":"Plan still active"})", Kind::failed, false, 1},
      {1, 200, R"({"deleted":true})", std::nullopt, true, 2},
      // A 401 on the retry may be an expired session: signed out, and not reported as deleted.
      {1, 401, "", Kind::notConfirmed, true, 2},
      {2, 200, R"({"deleted":true})", Kind::network, false, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.stalls) + " " + std::to_string(row.status) + " " + row.body);
    {
      std::lock_guard lock(mutex);
      seen.clear();
    }
    served = 0;
    script(row.stalls, row.status, row.body);
    AccountManager account(collaborators(nullptr, 1));
    account.setSessionToken("tok-1");
    const auto outcome = remove(account);
    EXPECT_EQ(outcome.error, row.error) << outcome.description;
    EXPECT_EQ(!account.isAuthenticated(), row.signedOutAfter);
    const auto r = requests();
    EXPECT_EQ(r.size(), row.requests);
    for (const auto& seenRequest : r) {
      EXPECT_EQ(seenRequest.method, "DELETE");
      EXPECT_EQ(seenRequest.path, "/v1/account");
      EXPECT_EQ(seenRequest.authorization, "Bearer tok-1");
    }
  }
  stallGate.open();
}

// The account's first DELETE goes out on a connection kept alive from an earlier request, and the
// server closes it unanswered; the first may have deleted the account. Sent again by the HTTP
// layer unasked, its 401 told the user that the sign-in had expired; the one retry of the
// deletion's own says the deletion is not confirmed.
TEST_F(AccountDeletionTest, ADeletionDroppedOnAKeptAliveConnectionIsNotConfirmed) {
  std::atomic<int> deletes{0};
  testing::DroppingServer cloud([&](const std::string& method, const std::string&, int) -> std::optional<std::string> {
    if (method == "DELETE" && ++deletes == 1) return std::nullopt;
    if (method == "DELETE") return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
  });
  auto c = collaborators(nullptr, 5);
  c.apiBase = cloud.url("/");
  AccountManager account(c);
  account.setSessionToken("tok-1");
  platform::HttpRequest warm;
  warm.url = cloud.url("/v1/me");
  EXPECT_EQ(run(http->fetch(warm, 1024)).body, "ok");
  const auto outcome = remove(account);
  EXPECT_EQ(outcome.error, AccountDeletionError::Kind::notConfirmed) << outcome.description;
  EXPECT_EQ(deletes.load(), 2);  // the first, and the one retry
  EXPECT_FALSE(account.isAuthenticated());
}

TEST_F(AccountDeletionTest, SignedOutSendsNothing) {
  AccountManager account(collaborators());
  EXPECT_EQ(remove(account).error, AccountDeletionError::Kind::notSignedIn);
  EXPECT_TRUE(requests().empty());
}

TEST_F(AccountDeletionTest, ANewerSessionSurvivesAConfirmedDeletion) {
  testing::Gate answerGate;
  route("/v1/account", [&](const httplib::Request&, httplib::Response& res) {
    answerGate.wait(std::chrono::seconds(5));
    res.set_content(R"({"deleted":true})", "application/json");
  });
  AccountManager account(collaborators());
  account.setSessionToken("tok-1");
  auto signInMeanwhile = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto meanwhile = [&]() -> asio::awaitable<void> {
      while (requests().empty()) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      account.setSessionToken("tok-2");
      answerGate.open();
    };
    co_await (account.deleteAccount(0) && meanwhile());
  };
  run(signInMeanwhile());
  EXPECT_EQ(account.sessionToken(), "tok-2");
}

TEST_F(AccountDeletionTest, CancellingThePauseBeforeTheRetrySendsNoSecondRequest) {
  script(1, 200, R"({"deleted":true})");
  AccountManager account(collaborators(nullptr, 1));
  account.setSessionToken("tok-1");
  asio::cancellation_signal cancel;
  auto future = asio::co_spawn(platform::mainContext(), account.deleteAccount(30),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto watcher = [&]() -> asio::awaitable<void> {
    while (logs.countStartingWith("AccountManager", "Account deletion dropped connection") == 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    cancel.emit(asio::cancellation_type::terminal);
  };
  asio::co_spawn(platform::mainContext(), watcher(), asio::detached);
  platform::mainContext().restart();
  platform::mainContext().run();
  platform::mainContext().restart();
  try {
    future.get();
    ADD_FAILURE() << "deleted";
  } catch (const AccountDeletionError& e) {
    EXPECT_EQ(e.kind(), AccountDeletionError::Kind::network);
  }
  stallGate.open();
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(account.isAuthenticated());
}

TEST(AccountDeletionErrorTest, Descriptions) {
  using E = AccountDeletionError;
  const std::string tail = " If this keeps happening, email support@larkwell.com.";
  EXPECT_EQ(std::string(E::failed(403, "Plan still active").what()),
            "Murmory Cloud couldn't delete the account: Plan still active." + tail);
  EXPECT_EQ(std::string(E::failed(403, " Stop! ").what()), "Murmory Cloud couldn't delete the account: Stop!" + tail);
  EXPECT_EQ(std::string(E::failed(403, "   ").what()),
            "Murmory Cloud couldn't delete the account (HTTP 403). Try again, or email support@larkwell.com.");
  EXPECT_EQ(std::string(E::failed(500, "internal").what()),
            "Murmory Cloud couldn't delete the account (HTTP 500). Try again, or email support@larkwell.com.");
  EXPECT_EQ(std::string(E::failed(0, std::nullopt).what()),
            "Murmory Cloud couldn't delete the account. Try again, or email support@larkwell.com.");
  EXPECT_EQ(std::string(E::notSignedIn().what()), "You're not signed in to Murmory Cloud.");
  EXPECT_EQ(E::failed(403, "a"), E::failed(403, "a"));
  EXPECT_FALSE(E::failed(403, "a") == E::failed(403, "b"));
}

}  // namespace
}  // namespace murmory::ai
