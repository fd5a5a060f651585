#pragma once
// The system log. One Logger per component, named by its category; the subsystem is always the
// application id. Redaction follows the system log's rule: numbers (integers, floating point,
// booleans) are public; everything else, text above all, is private and shows as "<private>"
// unless wrapped in pub(...) where the message format marks it public. Secrets are never passed to
// a logger at all.
//
//   static const platform::Logger log("Database");
//   log.info("Roster saved for recording {}: {} participants", id, count);   // numbers shown
//   log.debug("Search for {}", query);                                       // query is redacted
//   log.info("Mux stage {}", pub(stageName));                                // text marked public
//   log.error("Could not save settings: {}", failure(e));                    // type and code only
//
// A line without arguments is a literal; a caught exception goes in through failure(), never as
// its what(), whose text can carry a path or a title.
// Placeholders are "{}" only; format numbers beforehand (pub(fmt::format("{:.2f}", x))) when a
// precision matters. Thread-safe.
#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace murmory::platform {

// The system log's levels, lowest first.
enum class LogLevel { debug, info, notice, error, fault };

template <class T>
struct PublicArg {
  const T& value;
};
template <class T>
PublicArg<T> pub(const T& value) {
  return PublicArg<T>{value};
}

// Text fixed when the program is built: only a string literal (or a constant array) converts to
// it, so a line that is written public as it stands can never carry text made at run time.
class LogLiteral {
 public:
  template <std::size_t N>
  consteval LogLiteral(const char (&text)[N]) : text_(text, N - 1) {}
  constexpr std::string_view view() const noexcept { return text_; }

 private:
  std::string_view text_;
};

// A caught failure the way a log line may show it: its type, its code and what that code means
// are public; its message, which can carry a path, a title or a peer's words, is left out.
//   catch (const std::exception& e) { log.error("Could not save settings: {}", failure(e)); }
// renders as "FileError code 3 (Permission denied)". A platform::Error adds what its logDetail()
// says; a std::system_error (and a filesystem_error) its error code.
struct Failure {
  std::string text;
};
Failure failure(const std::exception& error);
// The same for a failure held as an exception_ptr; "unknown failure" for one that is no std::exception.
Failure failure(const std::exception_ptr& error);
// A failure as an error domain and a number, the form that lines of the model download carry:
// "generic 28" for a system error (its category and value), "FileError 4" for ours (type and code),
// "<type> 0" for any other exception, "unknown 0" for none.
std::string errorDomainAndCode(const std::exception_ptr& error);

struct LogRecord {
  LogLevel level;
  std::string subsystem;  // always the application id
  std::string category;
  std::string message;  // already formatted and redacted
};

class Logger {
 public:
  explicit Logger(std::string category);

  const std::string& category() const noexcept { return category_; }

  // A line without arguments is shown as written, so it must be a literal: text made at run time
  // goes in as an argument, where it is redacted like any other.
  void debug(LogLiteral message) const { emit(LogLevel::debug, message.view(), {}); }
  void info(LogLiteral message) const { emit(LogLevel::info, message.view(), {}); }
  void notice(LogLiteral message) const { emit(LogLevel::notice, message.view(), {}); }
  void error(LogLiteral message) const { emit(LogLevel::error, message.view(), {}); }
  void fault(LogLiteral message) const { emit(LogLevel::fault, message.view(), {}); }
  void log(LogLevel level, LogLiteral message) const { emit(level, message.view(), {}); }

  template <class First, class... Args>
  void debug(std::string_view format, const First& first, const Args&... args) const {
    emit(LogLevel::debug, format, {argument(first), argument(args)...});
  }
  template <class First, class... Args>
  void info(std::string_view format, const First& first, const Args&... args) const {
    emit(LogLevel::info, format, {argument(first), argument(args)...});
  }
  template <class First, class... Args>
  void notice(std::string_view format, const First& first, const Args&... args) const {
    emit(LogLevel::notice, format, {argument(first), argument(args)...});
  }
  template <class First, class... Args>
  void error(std::string_view format, const First& first, const Args&... args) const {
    emit(LogLevel::error, format, {argument(first), argument(args)...});
  }
  template <class First, class... Args>
  void fault(std::string_view format, const First& first, const Args&... args) const {
    emit(LogLevel::fault, format, {argument(first), argument(args)...});
  }
  template <class First, class... Args>
  void log(LogLevel level, std::string_view format, const First& first, const Args&... args) const {
    emit(level, format, {argument(first), argument(args)...});
  }

  // Where no journal answers, lines go to stderr (the default). A command's own process turns that
  // off: its stderr is the user's terminal, which carries the command's answer alone; with
  // MURMORY_LOG_LEVEL set its lines come back there. Thread-safe.
  static void setStderrFallback(bool enabled);

  // Replaces where records go (journal or stderr) until reset with nullptr. For tests; thread-safe.
  using Sink = std::function<void(const LogRecord&)>;
  static void setSinkForTesting(Sink sink);
  // The address of the one place that sink is kept, to prove every library shares it.
  static const void* sinkIdentity() noexcept;

  // Formats the way emit does, for tests and for callers that need the redacted text.
  struct Argument {
    std::string text;
    bool isPublic;
  };
  static std::string render(std::string_view format, const std::vector<Argument>& arguments);

 private:
  template <class T>
  static Argument argument(const PublicArg<T>& a) { return {fmt::format("{}", a.value), true}; }
  static Argument argument(const Failure& f) { return {f.text, true}; }
  // Characters are text, not numbers, so they stay private like any other text.
  template <class T>
  static constexpr bool isScalar =
      std::is_arithmetic_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
      !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;
  template <class T>
  static Argument argument(const T& a) { return {fmt::format("{}", a), isScalar<std::remove_cv_t<T>>}; }

  void emit(LogLevel level, std::string_view format, std::vector<Argument> arguments) const;

  std::string category_;
};

}  // namespace murmory::platform
