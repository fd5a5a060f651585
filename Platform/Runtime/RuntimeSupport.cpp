#include "Platform/Runtime/RuntimeSupport.h"

#include <ggml.h>
#include <llama.h>

#include <mutex>

#include "Platform/Logger.h"
#include "Platform/Unicode.h"

namespace murmory::platform {
namespace {

const Logger& runtimeLog() {
  static const Logger log("Runtime");
  return log;
}

void forwardLine(ggml_log_level level, const char* text, void*) {
  if (text == nullptr || level == GGML_LOG_LEVEL_CONT) return;
  logRuntimeLine(runtimeLog(), text);
}

void logFatal(const char* message) {
  runtimeLog().fault("Runtime assertion failed: {}", pub(std::string_view(message ? message : "")));
}

}  // namespace

void logRuntimeLine(const Logger& log, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  if (line.find('/') != std::string_view::npos) {
    log.debug("{}", line);
  } else {
    log.debug("{}", pub(line));
  }
}

void routeRuntimeLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    ggml_log_set(forwardLine, nullptr);
    llama_log_set(forwardLine, nullptr);
    ggml_set_abort_callback(logFatal);
  });
}

std::string Utf8PieceAssembler::push(std::string_view bytes) {
  pending_.append(bytes);
  // Find where an unfinished character at the end begins, looking back at most three bytes.
  std::size_t cut = pending_.size();
  for (std::size_t back = 1; back <= 4 && back <= pending_.size(); ++back) {
    const auto c = static_cast<unsigned char>(pending_[pending_.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for its lead
    std::size_t need = 1;
    if ((c & 0xE0) == 0xC0) need = 2;
    else if ((c & 0xF0) == 0xE0) need = 3;
    else if ((c & 0xF8) == 0xF0) need = 4;
    if (need > back) cut = pending_.size() - back;
    break;
  }
  std::string ready = unicode::sanitizeUtf8(std::string_view(pending_).substr(0, cut));
  pending_.erase(0, cut);
  return ready;
}

std::string Utf8PieceAssembler::flush() {
  std::string rest = unicode::sanitizeUtf8(pending_);
  pending_.clear();
  return rest;
}

}  // namespace murmory::platform
