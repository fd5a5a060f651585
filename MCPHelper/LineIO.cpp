#include "MCPHelper/LineIO.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace murmory::relay {

void LineBuffer::finish() {
  if (buffer_.size() > start_ && buffer_.back() != '\n') buffer_.push_back('\n');
}

void LineBuffer::clear() {
  buffer_.clear();
  start_ = scanned_ = 0;
  skipping_ = false;
}

void LineBuffer::append(const char* data, std::size_t size) {
  if (skipping_) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
    if (newline == nullptr) return;
    skipping_ = false;
    size -= static_cast<std::size_t>(newline + 1 - data);
    data = newline + 1;
  }
  buffer_.append(data, size);
}

void LineBuffer::compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
}

LineBuffer::Take LineBuffer::take(std::string& line) {
  for (;;) {
    std::size_t newline = buffer_.find('\n', scanned_);
    if (newline == std::string::npos) {
      scanned_ = buffer_.size();
      if (buffer_.size() - start_ > maxKeptBytes_) {
        buffer_.clear();
        start_ = scanned_ = 0;
        skipping_ = true;
        line.clear();
        return Take::tooLong;
      }
      compact();
      return Take::none;
    }
    // The limit is the line's, whatever the reads it came in: the application's socket takes no longer
    // one, so a line past it is never passed on.
    std::string_view view(buffer_.data() + start_, newline - start_);
    start_ = scanned_ = newline + 1;
    if (view.size() > maxLineBytes_) {
      if (view.size() <= maxKeptBytes_) {
        line.assign(view);
      } else {
        line.clear();
      }
      compact();
      return Take::tooLong;
    }
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    if (std::all_of(view.begin(), view.end(), [](char c) { return c == ' ' || c == '\t'; })) continue;
    line.assign(view);
    return Take::line;
  }
}

ReadResult readChunk(int fd, std::string& out, std::size_t capacity) {
  out.resize(capacity);
  for (;;) {
    ssize_t got = ::read(fd, out.data(), capacity);
    if (got > 0) {
      out.resize(static_cast<std::size_t>(got));
      return ReadResult::data;
    }
    out.clear();
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::again;
    return ReadResult::end;
  }
}

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

bool writeAll(int fd, std::string_view bytes, std::optional<Clock::time_point> deadline) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, deadline ? millisecondsUntil(*deadline) : -1);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace murmory::relay
