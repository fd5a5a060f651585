#pragma once
// The sign-in link a Murmory Cloud e-mail carries: "murmory://cloud/sign-in?email=…&code=…". It
// holds the address and the one-time code, never a token. Any web page can fire such a link, so
// opening one only offers the sign-in: the user confirms before the code is used.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::ai {

struct CloudSignInLink {
  std::string email;  // as the link carries it (verifyOTP normalises it)
  std::string code;   // six characters

  // Strict: exactly that scheme, host and path, exactly the two parameters once each,
  // percent-decoding to UTF-8 without control characters, an address with an "@" and a code of
  // six ASCII digits. None for anything else.
  static std::optional<CloudSignInLink> parse(std::string_view url);
  // Why `url` is no sign-in link parse takes: its parts are wrong, lost or garbled (incomplete),
  // or whole but its address is no e-mail address (invalidAddress); none when parse takes it.
  enum class Problem { incomplete, invalidAddress };
  static std::optional<Problem> problemWith(std::string_view url);
  // True for a link of that scheme, host and path, whatever follows them, valid or not.
  static bool namesSignIn(std::string_view url);
  bool operator==(const CloudSignInLink&) const = default;
};

// What the shell shows for an opened sign-in link; the headless form posts a notice naming the
// address (never the code).
class CloudSignInPrompt {
 public:
  virtual ~CloudSignInPrompt() = default;
  virtual void offerSignIn(const std::string& email) = 0;
};

// Keeps the newest opened link for `lifetime`; the user's confirmation takes it. A plain value
// owned by the main context.
class PendingCloudSignIn {
 public:
  static constexpr std::chrono::seconds standardLifetime{600};

  explicit PendingCloudSignIn(std::chrono::steady_clock::duration lifetime = standardLifetime) : lifetime_(lifetime) {}
  void offer(CloudSignInLink link, std::chrono::steady_clock::time_point at);
  // The link when one was offered within the lifetime; it is used up either way.
  std::optional<CloudSignInLink> take(std::chrono::steady_clock::time_point at);

 private:
  std::chrono::steady_clock::duration lifetime_;
  std::optional<std::pair<CloudSignInLink, std::chrono::steady_clock::time_point>> pending_;
};

}  // namespace murmory::ai
