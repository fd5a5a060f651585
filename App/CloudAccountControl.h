#pragma once
// The running application's side of the Murmory Cloud account: the `murmory account` requests, and
// the sign-in links opened from an e-mail. Any web page can fire such a link, so an opened link is
// only kept (the newest, for ten minutes) and the user told; its code is used only when the user
// confirms with `murmory account confirm`. Codes are never logged and never put in a reply.
//
// Used on the main loop only.
#include <asio.hpp>

#include <functional>
#include <memory>

#include "App/ControlSocket.h"
#include "App/ShellPorts.h"
#include "Intelligence/CloudSignInLink.h"

namespace murmory::ai {
class AccountManager;
}

namespace murmory::app {

// Without a window, an opened sign-in link is offered by a desktop notice naming the address.
class NoticeCloudSignInPrompt final : public ai::CloudSignInPrompt {
 public:
  void offerSignIn(const std::string& email) override;
};

class CloudAccountControl {
 public:
  // Seconds before a deletion whose connection dropped is sent again.
  static constexpr double deletionRetryDelay = 2;

  CloudAccountControl(asio::any_io_executor executor, std::shared_ptr<ai::CloudSignInPrompt> prompt);

  // The account, once launch has restored its session; requests before it are answered as still
  // starting. The account outlives this object.
  void attach(ai::AccountManager& account) { account_ = &account; }

  // An opened sign-in link: kept in place of any earlier one, and offered to the user.
  ShellReply offer(ai::CloudSignInLink link);
  // One `murmory account` request; `reply` is called once, maybe after the cloud answered.
  void handle(const ControlCommand& command, std::function<void(ShellReply)> reply);

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<ai::CloudSignInPrompt> prompt_;
  ai::PendingCloudSignIn pending_;
  ai::AccountManager* account_ = nullptr;
};

}  // namespace murmory::app
