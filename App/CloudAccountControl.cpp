#include "App/CloudAccountControl.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "App/ApplicationShell.h"
#include "App/UserNotices.h"
#include "Platform/Concurrency.h"
#include "Intelligence/AccountManager.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/HttpClient.h"

// g++ 12 reports asio's coroutine frames as a mismatched new and delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

namespace {

using K = ControlCommand::Kind;

const platform::Logger& log() {
  static const platform::Logger logger("App");
  return logger;
}

std::string signedInText(const ai::AccountManager& account) {
  if (!account.isAuthenticated()) return "Not signed in to Murmory Cloud.";
  const auto email = account.userEmail();
  return email ? "Signed in to Murmory Cloud as " + *email + "." : std::string("Signed in to Murmory Cloud.");
}

// The requests that wait for the cloud. `command` is a copy: the caller's may be gone by the answer.
asio::awaitable<ShellReply> cloudRequest(ai::AccountManager* account, ControlCommand command) {
  switch (command.kind) {
    case K::accountSignIn: {
      auto sending = account->requestOTP(command.argument);
      co_await std::move(sending);
      co_return ShellReply::ok("A sign-in code was sent to " + command.argument +
                               ". Enter it with `murmory account verify " + command.argument +
                               "`, or open the link in the e-mail and run `murmory account confirm`.");
    }
    case K::accountDelete: {
      auto deleting = account->deleteAccount(CloudAccountControl::deletionRetryDelay);
      co_await std::move(deleting);
      co_return ShellReply::ok("Your Murmory Cloud account was deleted, and you are signed out.");
    }
    default: {
      auto verifying = account->verifyOTP(command.argument, command.code);
      co_await std::move(verifying);
      co_return ShellReply::ok(signedInText(*account));
    }
  }
}

asio::awaitable<void> answerCloudRequest(ai::AccountManager* account, ControlCommand command,
                                         std::function<void(ShellReply)> reply) {
  ShellReply answer;
  try {
    auto asking = cloudRequest(account, std::move(command));
    answer = co_await std::move(asking);
  } catch (const platform::UrlError& error) {
    // Auth requests carry neither the code nor a token in their address, so the text may be logged.
    log().error("Murmory Cloud request failed: {}", platform::failure(error));
    answer = ShellReply::refused("Murmory couldn't reach Murmory Cloud. Check your internet connection and try again.");
  } catch (const std::exception& error) {
    // The account's errors are written for the user and hold no secret.
    answer = ShellReply::refused(error.what());
  }
  reply(std::move(answer));
}

}  // namespace

void NoticeCloudSignInPrompt::offerSignIn(const std::string& email) {
  UserNotices::announce("Sign in to Murmory Cloud",
                        "A sign-in link for " + email + " was opened. To sign in, run: murmory account confirm");
}

CloudAccountControl::CloudAccountControl(asio::any_io_executor executor, std::shared_ptr<ai::CloudSignInPrompt> prompt)
    : executor_(std::move(executor)), prompt_(std::move(prompt)) {}

ShellReply CloudAccountControl::offer(ai::CloudSignInLink link) {
  log().info("Murmory Cloud sign-in link opened for {}", link.email);
  const std::string email = link.email;
  pending_.offer(std::move(link), std::chrono::steady_clock::now());
  if (prompt_) prompt_->offerSignIn(email);
  return ShellReply::ok("Sign-in link for " + email + " received. Run `murmory account confirm` within " +
                        std::to_string(ai::PendingCloudSignIn::standardLifetime.count() / 60) + " minutes to sign in.");
}

void CloudAccountControl::handle(const ControlCommand& command, std::function<void(ShellReply)> reply) {
  if (account_ == nullptr) return reply(ShellReply::refused(std::string(ApplicationShell::stillStartingMessage)));
  ControlCommand request = command;
  switch (command.kind) {
    case K::accountStatus: return reply(ShellReply::ok(signedInText(*account_)));
    case K::accountSignOut: {
      account_->logout();
      return reply(ShellReply::ok("Signed out of Murmory Cloud."));
    }
    case K::accountConfirm: {
      auto link = pending_.take(std::chrono::steady_clock::now());
      if (!link) {
        return reply(ShellReply::refused("No sign-in link is waiting. Open the link in the e-mail again (it is kept for " +
                                         std::to_string(ai::PendingCloudSignIn::standardLifetime.count() / 60) +
                                         " minutes), then confirm."));
      }
      request.kind = K::accountVerify;
      request.argument = link->email;
      request.code = link->code;
      break;
    }
    case K::accountSignIn:
    case K::accountVerify:
    case K::accountDelete:
      break;
    default:
      return reply(ShellReply::refused("not an account request"));
  }
  platform::spawn(executor_, answerCloudRequest(account_, std::move(request), reply), [reply](std::exception_ptr error) {
    if (error) reply(ShellReply::refused("the account request failed"));
  });
}

}  // namespace murmory::app
