#include "Platform/Runtime/GrowingFileDigest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Platform/FileUtil.h"

namespace murmory::platform {

namespace {

constexpr std::size_t kBlockBytes = 1 << 20;

}  // namespace

GrowingFileDigest::GrowingFileDigest(int fd, std::uint64_t prefix) {
  if (prefix == 0) return;
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) throw FileError(FileErrorCode::io, "The partial file could not be opened for hashing.", errno);
  counted_ = prefix;
  reading_ = true;
  reader_ = std::jthread([this](std::stop_token stop) { read(std::move(stop)); });
}

GrowingFileDigest::~GrowingFileDigest() {
  stopReading();
  if (fd_ >= 0) ::close(fd_);
}

void GrowingFileDigest::stopReading() {
  if (!reader_.joinable()) return;
  reader_.request_stop();
  reader_.join();
}

void GrowingFileDigest::read(std::stop_token stop) {
  std::vector<char> buffer(kBlockBytes);
  auto fail = [this](std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    reading_ = false;
    caughtUp_.notify_all();
  };
  for (;;) {
    std::uint64_t from = 0;
    std::size_t want = 0;
    {
      std::lock_guard lock(mutex_);
      if (hashed_ == counted_) {
        // The writer takes over the hasher from here on.
        reading_ = false;
        caughtUp_.notify_all();
        return;
      }
      from = hashed_;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(counted_ - hashed_, buffer.size()));
    }
    if (stop.stop_requested()) return;
    const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::make_exception_ptr(FileError(FileErrorCode::io, "The partial file could not be read.", errno)));
    if (n == 0) {
      return fail(std::make_exception_ptr(FileError(FileErrorCode::io, "The partial file is shorter than recorded.", EIO)));
    }
    hasher_.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    std::lock_guard lock(mutex_);
    hashed_ += static_cast<std::uint64_t>(n);
  }
}

void GrowingFileDigest::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  counted_ += bytes.size();
  // While the reader is behind, these bytes are read back from the file with the rest.
  if (reading_) return;
  hasher_.update(bytes);
  hashed_ = counted_;
}

void GrowingFileDigest::restart() {
  stopReading();
  std::lock_guard lock(mutex_);
  hasher_ = Sha256();
  counted_ = 0;
  hashed_ = 0;
  reading_ = false;
  error_ = nullptr;
}

std::string GrowingFileDigest::finishHex() {
  std::unique_lock lock(mutex_);
  caughtUp_.wait(lock, [this] { return !reading_; });
  if (error_) std::rethrow_exception(error_);
  return hasher_.finishHex();
}

}  // namespace murmory::platform
