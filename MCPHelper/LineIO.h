#pragma once
// Newline framing and blocking-style reads and writes on descriptors that may be non-blocking.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::relay {

using Clock = std::chrono::steady_clock;

// Bytes of one direction that do not yet form whole lines. A line is ended by a line feed; a carriage
// return before it is dropped; lines of only spaces and tabs are skipped. A line longer than the limit
// (its line feed aside) is reported once, with its bytes while it is at most `maxKeptBytes` long, so
// that its request can still be answered; past that it is reported as soon as it is, without them,
// and skipped up to its line feed. Either way what follows it is read on.
class LineBuffer {
 public:
  enum class Take { line, none, tooLong };

  explicit LineBuffer(std::size_t maxLineBytes, std::size_t maxKeptBytes = 0)
      : maxLineBytes_(maxLineBytes), maxKeptBytes_(std::max(maxLineBytes, maxKeptBytes)) {}

  void append(const char* data, std::size_t size);
  // At the end of input: an unfinished last line counts as finished.
  void finish();
  // The next whole line in `line`; `none` when no whole line is buffered. With `tooLong`, `line`
  // holds the overlong line, or nothing when it was too long to keep.
  Take take(std::string& line);
  bool empty() const { return buffer_.size() == start_; }
  void clear();

 private:
  void compact();

  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet taken
  std::size_t scanned_ = 0;  // no line feed lies between start_ and here
  std::size_t maxLineBytes_;
  std::size_t maxKeptBytes_;
  bool skipping_ = false;  // inside an overlong line, dropping bytes until its line feed
};

enum class ReadResult { data, again, end };

// One read of up to `capacity` bytes into `out` (replacing its contents). EINTR is retried; EAGAIN gives
// `again`; end of file and every other error give `end`.
ReadResult readChunk(int fd, std::string& out, std::size_t capacity);

// Writes every byte. EINTR repeats; EAGAIN waits for writability, until `deadline` when one is given.
// False when the descriptor fails, the peer has gone or the deadline passes.
bool writeAll(int fd, std::string_view bytes, std::optional<Clock::time_point> deadline = std::nullopt);

// Milliseconds from now until `deadline` for poll, rounded up, at least 0.
int millisecondsUntil(Clock::time_point deadline);

}  // namespace murmory::relay
