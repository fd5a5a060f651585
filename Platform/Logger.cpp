#include "Platform/Logger.h"

#include <sys/stat.h>
#include <syslog.h>
// The call site inside this file would be recorded as every message's source: leave it out.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <typeinfo>

#include "Platform/Error.h"
#include "Platform/Paths.h"
#include "Platform/Unicode.h"

namespace murmory::platform {

namespace {

std::mutex sinkMutex;
std::shared_ptr<const Logger::Sink> testSink;
std::mutex stderrMutex;
std::atomic<bool> stderrFallback{true};

int journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;     // 7
    case LogLevel::info: return LOG_INFO;       // 6
    case LogLevel::notice: return LOG_NOTICE;   // 5
    case LogLevel::error: return LOG_ERR;       // 3
    case LogLevel::fault: return LOG_CRIT;      // 2
  }
  return LOG_INFO;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "info";
}

// MURMORY_LOG_LEVEL names the lowest level written to stderr; unknown values keep the default.
LogLevel stderrThreshold() {
  const char* value = std::getenv("MURMORY_LOG_LEVEL");
  if (value == nullptr) return LogLevel::info;
  std::string_view name(value);
  for (LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::error}) {
    if (name == levelName(level)) return level;
  }
  return LogLevel::info;
}

bool journalAvailable() {
  static const bool available = [] {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
  }();
  return available;
}

bool sendToJournal(const LogRecord& record) {
  int rc = sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%i", journalPriority(record.level),
                           "SYSLOG_IDENTIFIER=murmory", "MURMORY_SUBSYSTEM=%s", record.subsystem.c_str(),
                           "MURMORY_CATEGORY=%s", record.category.c_str(), nullptr);
  return rc >= 0;
}

void writeToStderr(const LogRecord& record) {
  if (!stderrFallback.load() && std::getenv("MURMORY_LOG_LEVEL") == nullptr) return;
  if (record.level < stderrThreshold()) return;
  std::string line;
  line.reserve(record.message.size() + record.category.size() + 16);
  line.append(levelName(record.level)).push_back(' ');
  // Many messages begin with their component's name, "[AIService]" or "[AIService.operation]", as the
  // journal shows them; the category is not said twice.
  const std::string& message = record.message;
  const std::size_t end = record.category.size() + 1;
  const bool named = message.size() > end && message[0] == '[' && message.compare(1, record.category.size(), record.category) == 0 &&
                     (message[end] == ']' || message[end] == '.');
  if (!named) line.append("[").append(record.category).append("] ");
  // A terminal takes escape sequences, carriage returns and direction overrides in a line for
  // commands: whatever a message carries from outside is shown, never obeyed.
  line.append(unicode::displayableText(message, unicode::TextLines::oneLine)).push_back('\n');
  // One write per line, under a lock, so that lines of different threads never interleave.
  std::lock_guard lock(stderrMutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The type's own name without its namespaces: "FileError", "filesystem_error".
std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name.compare(i, 2, "::") == 0) start = i + 2;
  }
  return name.substr(start);
}

}  // namespace

Failure failure(const std::exception& error) {
  std::string text = typeName(typeid(error));
  std::string detail;
  if (const auto* ours = dynamic_cast<const Error*>(&error)) {
    text += fmt::format(" code {}", ours->rawCode());
    detail = ours->logDetail();
  } else if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    text += fmt::format(" code {}", system->code().value());
    detail = system->code().message();
  }
  if (!detail.empty()) text.append(" (").append(detail).append(")");
  return Failure{std::move(text)};
}

Failure failure(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return failure(e);
  } catch (...) {
    return Failure{"unknown failure"};
  }
  return Failure{"no failure"};
}

std::string errorDomainAndCode(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return fmt::format("{} {}", e.code().category().name(), e.code().value());
  } catch (const Error& e) {
    return fmt::format("{} {}", typeName(typeid(e)), e.rawCode());
  } catch (const std::exception& e) {
    return typeName(typeid(e)) + " 0";
  } catch (...) {
  }
  return "unknown 0";
}

Logger::Logger(std::string category) : category_(std::move(category)) {}

const void* Logger::sinkIdentity() noexcept { return &testSink; }

void Logger::setStderrFallback(bool enabled) { stderrFallback.store(enabled); }

void Logger::setSinkForTesting(Sink sink) {
  auto shared = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sinkMutex);
  testSink = std::move(shared);
}

std::string Logger::render(std::string_view format, const std::vector<Argument>& arguments) {
  std::string out;
  out.reserve(format.size() + 16 * arguments.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '{' && i + 1 < format.size() && format[i + 1] == '{') {
      out.push_back('{');
      ++i;
    } else if (c == '}' && i + 1 < format.size() && format[i + 1] == '}') {
      out.push_back('}');
      ++i;
    } else if (c == '{') {
      // "{}" takes the next argument. A format spec ("{:.2f}") is not supported but still takes
      // its argument, so a mistake never shifts the arguments that follow. Any other brace is text.
      std::size_t close = format.find('}', i + 1);
      bool placeholder = close != std::string_view::npos &&
                         (close == i + 1 || (format[i + 1] == ':' && format.find('{', i + 1) > close));
      if (!placeholder) {
        out.push_back('{');  // an unmatched brace is kept as written
        continue;
      }
      if (next < arguments.size()) {
        const Argument& argument = arguments[next];
        out.append(argument.isPublic ? argument.text : "<private>");
      }
      ++next;
      i = close;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Logger::emit(LogLevel level, std::string_view format, std::vector<Argument> arguments) const {
  try {
    LogRecord record{level, std::string(kApplicationId), category_, render(format, arguments)};
    std::shared_ptr<const Sink> sink;
    {
      std::lock_guard lock(sinkMutex);
      sink = testSink;
    }
    if (sink) {
      (*sink)(record);
      return;
    }
    if (journalAvailable() && sendToJournal(record)) return;
    writeToStderr(record);
  } catch (...) {
    // Logging must never take the caller down with it.
  }
}

}  // namespace murmory::platform
