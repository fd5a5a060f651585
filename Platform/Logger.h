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
//
// Placeholders are "{}" only; format numbers beforehand (pub(fmt::format("{:.2f}", x))) when a
// precision matters. Thread-safe.
#include <fmt/format.h>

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

  template <class... Args>
  void debug(std::string_view format, const Args&... args) const { emit(LogLevel::debug, format, {argument(args)...}); }
  template <class... Args>
  void info(std::string_view format, const Args&... args) const { emit(LogLevel::info, format, {argument(args)...}); }
  template <class... Args>
  void notice(std::string_view format, const Args&... args) const { emit(LogLevel::notice, format, {argument(args)...}); }
  template <class... Args>
  void error(std::string_view format, const Args&... args) const { emit(LogLevel::error, format, {argument(args)...}); }
  template <class... Args>
  void fault(std::string_view format, const Args&... args) const { emit(LogLevel::fault, format, {argument(args)...}); }
  template <class... Args>
  void log(LogLevel level, std::string_view format, const Args&... args) const { emit(level, format, {argument(args)...}); }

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
