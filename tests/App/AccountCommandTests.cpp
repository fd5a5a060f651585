// `murmory account`: the request lines the command sends (the code only from standard input), and
// the running application's answers: an opened sign-in link is only offered until the user
// confirms, codes and tokens go only to the maker's cloud, never into a reply or a log line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <optional>

#include "ApplicationProcessFixture.h"
#include "App/Commands/AccountCommand.h"
#include "App/ApplicationShell.h"
#include "App/ControlSocket.h"
#include "Intelligence/AccountManager.h"
#include "Intelligence/CloudSignInLink.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Unicode.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/UserDefaults.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/MemoryStreams.h"
#include "support/TempFolder.h"

namespace murmory::app {
namespace {

namespace fs = std::filesystem;
using K = ControlCommand::Kind;
using nlohmann::json;

struct WordsCase {
  std::vector<std::string> words;
  std::string input;
  std::optional<std::string> line;  // none: refused with the usage, nothing sent
  K kind = K::accountStatus;
  std::string email, code;
};

TEST(AccountCommand, WordsBecomeOneRequestLineAndTheCodeComesOnlyFromStandardInput) {
  const std::vector<WordsCase> cases = {
      {{}, "", "account", K::accountStatus, "", ""},
      {{"sign-in", "ann@example.com"}, "", "account sign-in ann@example.com", K::accountSignIn, "ann@example.com", ""},
      {{"verify", "ann@example.com"}, "  246810 \nmore\n", R"(account verify ["ann@example.com","246810"])",
       K::accountVerify, "ann@example.com", "246810"},
      {{"confirm"}, "", "account confirm", K::accountConfirm, "", ""},
      {{"sign-out"}, "", "account sign-out", K::accountSignOut, "", ""},
      {{"delete"}, "", "account delete", K::accountDelete, "", ""},
      {{"verify", "ann@example.com", "246810"}, "", std::nullopt, K::accountStatus, "", ""},  // a code as an argument
      {{"verify", "ann@example.com"}, " \n", std::nullopt, K::accountStatus, "", ""},         // no code
      {{"verify"}, "246810\n", std::nullopt, K::accountStatus, "", ""},
      {{"sign-in"}, "", std::nullopt, K::accountStatus, "", ""},
      {{"sign-in", "ann@example.com", "bob@example.com"}, "", std::nullopt, K::accountStatus, "", ""},
      {{"sign-out", "now"}, "", std::nullopt, K::accountStatus, "", ""},
      {{"status"}, "", std::nullopt, K::accountStatus, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.value_or("refused"));
    std::FILE* in = std::tmpfile();
    std::fputs(c.input.c_str(), in);
    std::rewind(in);
    murmory::testing::MemoryStreams streams;
    std::vector<std::string> sent;
    const int status = runAccountCommand(c.words, in, streams.err(), [&](const std::string& line) {
      sent.push_back(line);
      return 0;
    });
    std::fclose(in);
    const std::string err = streams.errText();
    EXPECT_EQ(err.find("246810"), std::string::npos) << err;
    if (!c.line) {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(err.starts_with("usage:") || err.starts_with("No code")) << err;
      continue;
    }
    EXPECT_EQ(status, 0);
    ASSERT_EQ(sent, std::vector<std::string>{*c.line});
    const auto command = ControlCommand::parse(*c.line);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->kind, c.kind);
    EXPECT_EQ(command->argument, c.email);
    EXPECT_EQ(command->code, c.code);
  }
  for (const char* line : {"account verify [\"ann@example.com\"]", "account verify ann@example.com 246810",
                           "account verify [\"\",\"246810\"]", "account sign-in ", "account sign-in a b"}) {
    EXPECT_FALSE(ControlCommand::parse(line)) << line;
  }
}

class SignInPromptSpy : public ai::CloudSignInPrompt {
 public:
  void offerSignIn(const std::string& email) override { offered.push_back(email); }
  std::vector<std::string> offered;
};

// The running application's shell with a Murmory Cloud account on a loopback maker.
class ShellAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.routes().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen.push_back({req.path, req.body});
      const auto it = answers.find(req.path);
      res.status = it == answers.end() ? 404 : it->second.first;
      if (it != answers.end()) res.set_content(it->second.second, "application/json");
    });
    server.start();
    answers["/v1/auth/send-otp"] = {200, "{}"};
    answers["/v1/auth/verify-otp"] = {200, R"({"token":"tok-secret"})"};
    answers["/v1/auth/logout"] = {200, "{}"};
    fs::create_directories(folder / "run");
    fs::permissions(folder / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    if (shell) {
      shell->termination().applicationShouldTerminate();
      murmory::testing::runMainUntil([&] { return terminated; }, std::chrono::seconds(10));
    }
    for (const auto& record : logs.records()) {
      for (const char* secret : {"246810", "135790", "tok-secret", "Bearer"}) {
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
      }
    }
  }

  ai::AccountManager& account(std::string apiBase) {
    ai::AccountManager::Collaborators c;
    c.defaults = &defaults;
    c.http = std::make_shared<platform::HttpClient>();
    c.notificationCenter = &center;
    c.apiBase = std::move(apiBase);
    manager.emplace(std::move(c));
    return *manager;
  }

  // Launches the shell and waits for its launch task; `configured`: the maker's host is known.
  void launch(bool configured = true) {
    ApplicationShell::Options options;
    options.documents = folder / "Documents";
    options.socketPath = folder / "run" / "control.sock";
    options.temporaryFolder = folder / "tmp";
    options.meetingDetection = false;
    options.mcp = false;
    options.intents = false;
    options.checkPermissions = false;
    options.openDatabase = [file = folder / "library.db"] { return std::make_shared<db::DatabaseManager>(file); };
    options.terminate = [this] { terminated = true; };
    options.signInPrompt = prompt;
    auto& made = account(configured ? server.url("/") : "");
    options.account = [&made]() -> ai::AccountManager& { return made; };
    shell = ApplicationShell::create(platform::mainContext().get_executor(), std::move(options));
    shell->applicationDidFinishLaunching();
    ASSERT_TRUE(murmory::testing::runMainUntil([&] { return shell->launchTaskFinished(); }, std::chrono::seconds(20)));
  }

  ShellReply ask(ControlCommand command) {
    std::optional<ShellReply> reply;
    shell->handleControl(command, [&](ShellReply r) { reply = std::move(r); });
    EXPECT_TRUE(murmory::testing::runMainUntil([&] { return reply.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(reply.value_or(ShellReply{}).text.find("246810"), std::string::npos);
    return reply.value_or(ShellReply::refused("no reply"));
  }
  ShellReply ask(const std::string& line) { return ask(*ControlCommand::parse(line)); }

  std::vector<std::pair<std::string, json>> requests() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, json>> out;
    for (const auto& [path, body] : seen) out.emplace_back(path, json::parse(body, nullptr, false));
    return out;
  }

  murmory::testing::LogCapture logs;
  murmory::testing::TempFolder folder{fs::temp_directory_path(), "murmory-account-"};
  platform::UserDefaults defaults{folder / "settings.json"};
  platform::NotificationCenter center{platform::mainContext().get_executor()};
  murmory::testing::LoopbackServer server;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;                 // GUARDED_BY(mutex)
  std::map<std::string, std::pair<int, std::string>> answers;            // GUARDED_BY(mutex)
  std::shared_ptr<SignInPromptSpy> prompt = std::make_shared<SignInPromptSpy>();
  std::optional<ai::AccountManager> manager;
  std::shared_ptr<ApplicationShell> shell;
  bool terminated = false;
};

TEST_F(ShellAccountTest, AnOpenedSignInLinkSignsInOnlyOnConfirmation) {
  launch();
  // Any web page can fire the link: it is offered, and nothing is sent yet.
  const ShellReply offered = ask("open murmory://cloud/sign-in?email=Ann%40Example.com&code=246810");
  EXPECT_TRUE(offered.accepted);
  EXPECT_NE(offered.text.find("Ann@Example.com"), std::string::npos) << offered.text;
  EXPECT_EQ(prompt->offered, std::vector<std::string>{"Ann@Example.com"});
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(manager->isAuthenticated());
  // The newest link wins.
  ask("open murmory://cloud/sign-in?email=ann%40example.com&code=135790");

  const ShellReply confirmed = ask("account confirm");
  EXPECT_TRUE(confirmed.accepted) << confirmed.text;
  EXPECT_EQ(confirmed.text, "Signed in to Murmory Cloud as ann@example.com.");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "/v1/auth/verify-otp");
  EXPECT_EQ(sent[0].second, (json{{"email", "ann@example.com"}, {"code", "135790"}}));
  EXPECT_EQ(manager->sessionToken(), "tok-secret");

  // Used up: a second confirmation sends nothing.
  const ShellReply again = ask("account confirm");
  EXPECT_FALSE(again.accepted);
  EXPECT_TRUE(again.text.starts_with("No sign-in link is waiting.")) << again.text;
  EXPECT_EQ(requests().size(), 1u);
  // A sign-in link that is not complete goes the router's way, which refuses it, and a recording
  // link still opens.
  const ShellReply incomplete = ask("open murmory://cloud/sign-in?email=ann%40example.com&code=12345");
  EXPECT_FALSE(incomplete.accepted);
  EXPECT_TRUE(incomplete.text.starts_with("the sign-in link is incomplete")) << incomplete.text;
  EXPECT_EQ(prompt->offered.size(), 2u);
  // A recording link opens a recording the library holds, and names none it doesn't.
  EXPECT_EQ(ask("open murmory://recording/42?t=30").text, "the link names no recording");
  const auto id = db::DatabaseManager(folder / "library.db")
                      .saveRecording("Review", std::chrono::system_clock::now(), 60.0, folder / "Review.m4a", 1,
                                     std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_EQ(ask("open murmory://recording/" + std::to_string(id) + "?t=30").text, "opening recording " + std::to_string(id));
}

TEST_F(ShellAccountTest, CodeSignInStatusAndSignOut) {
  launch();
  EXPECT_EQ(ask("account").text, "Not signed in to Murmory Cloud.");
  const ShellReply sentCode = ask("account sign-in Ann@Example.com");
  EXPECT_TRUE(sentCode.accepted) << sentCode.text;
  ControlCommand verify{K::accountVerify, "ann@example.com"};
  verify.code = "246810";
  EXPECT_TRUE(ask(verify).accepted);
  EXPECT_EQ(ask("account").text, "Signed in to Murmory Cloud as ann@example.com.");
  EXPECT_EQ(ask("account sign-out").text, "Signed out of Murmory Cloud.");
  EXPECT_EQ(ask("account").text, "Not signed in to Murmory Cloud.");
  ASSERT_TRUE(murmory::testing::runMainUntil([&] { return requests().size() == 3u; }));
  const auto sent = requests();
  EXPECT_EQ(sent[0], (std::pair<std::string, json>{"/v1/auth/send-otp", json{{"email", "ann@example.com"}}}));
  EXPECT_EQ(sent[1].second, (json{{"email", "ann@example.com"}, {"code", "246810"}}));
  EXPECT_EQ(sent[2].first, "/v1/auth/logout");
}

TEST_F(ShellAccountTest, RefusalsCarryTheAccountsOwnText) {
  launch();
  {
    std::lock_guard lock(mutex);
    answers["/v1/auth/verify-otp"] = {401, R"({"error":"That code has expired."})"};
    answers["/v1/auth/send-otp"] = {429, "not json"};
  }
  ControlCommand verify{K::accountVerify, "ann@example.com"};
  verify.code = "246810";
  const struct {
    ShellReply reply;
    std::string text;
  } cases[] = {
      {ask(verify), "That code has expired."},
      {ask("account sign-in ann@example.com"), "Failed to send code (HTTP 429)"},
      {ask("account sign-in nobody"), "Invalid email address."},
      {ask("account delete"), "You're not signed in to Murmory Cloud."},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.reply.accepted);
    EXPECT_EQ(c.reply.text, c.text);
  }
  EXPECT_FALSE(manager->isAuthenticated());
}

TEST_F(ShellAccountTest, WithoutAMakerHostSignInSaysSoSendsNothingAndSignOutStillWorks) {
  launch(false);
  ask("open murmory://cloud/sign-in?email=ann%40example.com&code=246810");
  for (const char* line : {"account confirm", "account sign-in ann@example.com"}) {
    const ShellReply reply = ask(line);
    EXPECT_FALSE(reply.accepted);
    EXPECT_EQ(reply.text, ai::AccountManager::notConfiguredMessage);
  }
  EXPECT_TRUE(ask("account sign-out").accepted);
  EXPECT_TRUE(requests().empty());
}

// The real binary in the foreground, signed in to a loopback maker that refuses the deletion with
// words that would steer a terminal. The user's terminal, the verb's and the application's own,
// shows them without obeying them, and the application's log keeps them private (once the log
// line carried them raw, clearing the screen and renaming the window).
class AccountApplicationProcess : public murmory::testing::ApplicationProcess {};

TEST_F(AccountApplicationProcess, AServersRefusalIsShownNeverObeyed) {
  murmory::testing::LoopbackServer maker;
  std::mutex mutex;
  std::string refusal;  // GUARDED_BY(mutex)
  maker.routes().Post("/v1/auth/send-otp", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  maker.routes().Post("/v1/auth/verify-otp", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"tok-secret"})", "application/json");
  });
  maker.routes().Delete("/v1/account", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.status = 400;
    res.set_content(json{{"error", refusal}}.dump(), "application/json");
  });
  maker.start();
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json")
      << json{{"murmoryCloudURL", maker.url("/")}, {"aiEnabled", false}}.dump();
  appLog_ = folder_ / "app.log";
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  const auto sent = verb({"account", "sign-in", "ann@example.com"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const auto signedIn = verb({"account", "verify", "ann@example.com"}, "246810\n");
  ASSERT_EQ(signedIn.status, 0) << signedIn.err;

  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"escape sequences", "\x1b[2J\x1b]0;pwned\x07"}, {"a carriage return", "\rpwned"},
      {"a C1 control", "\xc2\x9b" "31mpwned"},          {"a direction override", "\xe2\x80\xae" "pwned"},
  };
  auto obeysNothing = [](const std::string& text) { return platform::unicode::displayableText(text) == text; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      refusal = "Not now " + c.text;
    }
    const auto answer = verb({"account", "delete"});
    EXPECT_EQ(answer.status, 1);
    EXPECT_NE(answer.err.find("Murmory Cloud couldn't delete the account: Not now"), std::string::npos) << answer.err;
    EXPECT_TRUE(obeysNothing(answer.err)) << answer.err;
  }
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
  const std::string log = murmory::testing::fileText(appLog_);
  EXPECT_EQ(murmory::testing::occurrences(log, "Account deletion refused: HTTP 400"), std::size(cases)) << log;
  EXPECT_EQ(log.find("pwned"), std::string::npos) << log;  // the server's words are private
  EXPECT_TRUE(obeysNothing(log)) << log;
}

}  // namespace
}  // namespace murmory::app
