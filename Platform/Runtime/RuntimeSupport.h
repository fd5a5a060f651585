#pragma once
// What the model runtimes share: their log output routed to the system log, and text pieces cut on
// whole UTF-8 characters.
#include <string>
#include <string_view>

namespace murmory::platform {

// Routes ggml's, llama.cpp's and whisper.cpp's log lines to Logger("Runtime") at debug level, and logs a
// runtime's fatal assertion before it ends the process. Idempotent and thread-safe.
void routeRuntimeLogs();

class Logger;
// Logs one of a runtime's own lines on `log` at debug level, its line ends cut. A line that names a file (a model's
// path lies in the user's home) is private; the others stay readable for diagnosis.
void logRuntimeLine(const Logger& log, std::string_view line);

// Joins the byte pieces a tokenizer hands out (a token may hold part of a character) into text made
// of whole UTF-8 characters. Invalid sequences come out as U+FFFD. Not thread-safe.
class Utf8PieceAssembler {
 public:
  // Appends bytes; returns the longest run of whole characters now complete (possibly empty).
  std::string push(std::string_view bytes);
  // Returns what is left (an unfinished character becomes U+FFFD) and starts over.
  std::string flush();

 private:
  std::string pending_;
};

}  // namespace murmory::platform
