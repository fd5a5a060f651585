#include "App/Commands/SecretLine.h"

#include <termios.h>
#include <unistd.h>

#include "Platform/Unicode.h"

namespace murmory::app {

namespace {

// Typing into a terminal shows nothing, so the key stays off the screen and its scroll-back.
class EchoOff {
 public:
  explicit EchoOff(std::FILE* in) : fd_(::fileno(in)) {
    if (::isatty(fd_) && ::tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// The first line, read no further than one byte past maxSecretBytes, so that input without line
// ends costs no memory; `whole` is false when the line went on.
std::string firstLine(std::FILE* in, bool& whole) {
  std::string line;
  whole = true;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
    line += static_cast<char>(c);
    if (line.size() > maxSecretBytes) {
      whole = false;
      break;
    }
  }
  return line;
}

}  // namespace

std::string readSecretLine(std::FILE* in, std::FILE* err, const std::string& prompt) {
  EchoOff quiet(in);
  if (quiet.active()) std::fputs(prompt.c_str(), err);
  bool whole = true;
  std::string line = firstLine(in, whole);
  // Cut short, it stays longer than any secret, whatever trimming would leave of it; bytes that are
  // no text stay as they came (trimming would make them U+FFFD), for the caller to refuse.
  if (whole && platform::unicode::isValidUtf8(line)) line = platform::unicode::trim(line);
  if (quiet.active()) std::fputs("\n", err);
  return line;
}

}  // namespace murmory::app
