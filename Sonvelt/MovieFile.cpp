#include "Sonvelt/MovieFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "Platform/FFmpeg.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Sonvelt/RecordingFileName.h"

namespace murmory::sonvelt {
namespace fs = std::filesystem;

void quietFFmpegLogs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

int writeEncoderPackets(AVCodecContext* encoder, AVFormatContext* container, AVStream* stream, bool interleaved,
                        const std::function<void(AVPacket*)>& adjust) {
  platform::ffmpeg::Packet packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  int failure = 0;
  for (;;) {
    const int received = avcodec_receive_packet(encoder, packet.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) {
      if (failure == 0) failure = received;
      break;
    }
    if (adjust) adjust(packet.get());
    if (failure == 0) {
      failure = writeStreamPacket(packet.get(), encoder->time_base, container, stream, interleaved);
    }
    av_packet_unref(packet.get());
  }
  return failure;
}

int writeStreamPacket(AVPacket* packet, AVRational timeBase, AVFormatContext* container, AVStream* stream, bool interleaved) {
  av_packet_rescale_ts(packet, timeBase, stream->time_base);
  packet->stream_index = stream->index;
  const int rc = interleaved ? av_interleaved_write_frame(container, packet) : av_write_frame(container, packet);
  av_packet_unref(packet);
  return rc < 0 ? rc : 0;
}

MovieFile::MovieFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  constexpr int kBufferSize = 256 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  io_ = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &MovieFile::writePacket, &MovieFile::seek);
  if (io_ == nullptr) {
    av_free(buffer);
    ::close(fd_);
    fd_ = -1;
    throw platform::FileError(platform::FileErrorCode::io, "Cannot allocate the movie writer's buffer");
  }
}

MovieFile::~MovieFile() {
  close();
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

std::unique_ptr<MovieFile> MovieFile::createExclusively(const fs::path& path) {
  const int fd = platform::openExclusively(path);
  try {
    return std::unique_ptr<MovieFile>(new MovieFile(path, fd));
  } catch (...) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw;
  }
}

fs::path MovieFile::numberedVariant(const fs::path& wanted, int number) {
  const std::string stem = wanted.stem().string();
  const std::string suffix = "-" + std::to_string(number);
  constexpr std::size_t kStampLength = 21;  // "_2025-03-04T09-05-07Z"
  std::string name;
  if (RecordingFileName::isCaptureDefault(stem)) {
    name = stem.substr(0, stem.size() - kStampLength) + suffix + stem.substr(stem.size() - kStampLength);
  } else {
    name = stem + suffix;
  }
  return wanted.parent_path() / (name + wanted.extension().string());
}

std::unique_ptr<MovieFile> MovieFile::createUnique(const fs::path& wanted) {
  for (int number = 1; number <= 1000; ++number) {
    const fs::path candidate = number == 1 ? wanted : numberedVariant(wanted, number);
    try {
      return createExclusively(candidate);
    } catch (const platform::FileError& error) {
      if (error.code() != platform::FileErrorCode::alreadyExists) throw;
    }
  }
  throw platform::FileError(platform::FileErrorCode::alreadyExists, "Every variant of the recording's file name is taken");
}

int MovieFile::writePacket(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<MovieFile*>(opaque);
  if (self->shouldStop_ && self->shouldStop_()) return AVERROR_EXIT;
  if (self->writeError_ != 0) return AVERROR(self->writeError_);
  if (self->writeHook_) {
    if (const int rc = self->writeHook_(static_cast<std::size_t>(size)); rc < 0) {
      self->writeError_ = -rc;
      return AVERROR(-rc);
    }
  }
  int written = 0;
  while (written < size) {
    const ssize_t n = ::write(self->fd_, buffer + written, static_cast<std::size_t>(size - written));
    if (n < 0) {
      if (errno == EINTR) continue;
      self->writeError_ = errno;
      return AVERROR(errno);
    }
    written += static_cast<int>(n);
  }
  return size;
}

std::int64_t MovieFile::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<MovieFile*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(self->fd_, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t result = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
  return result < 0 ? AVERROR(errno) : result;
}

bool MovieFile::flush() {
  if (io_ == nullptr || fd_ < 0) return false;
  avio_flush(io_);
  if (writeError_ != 0 || io_->error < 0) return false;
  flushedSize_ = avio_tell(io_);
  // Once a second: a file whose folder was renamed or removed goes on at its own path.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastLook_ >= std::chrono::seconds(1)) {
    lastLook_ = now;
    if (!isAtItsPath()) copyBack(true);
  }
  return true;
}

bool MovieFile::truncateToLastFlush() {
  if (fd_ < 0 || writeError_ == 0) return false;
  if (::ftruncate(fd_, static_cast<off_t>(flushedSize_)) != 0) return false;
  ::lseek(fd_, static_cast<off_t>(flushedSize_), SEEK_SET);
  return true;
}

bool MovieFile::sync() {
  if (fd_ < 0) return false;
  const bool flushed = flush();
  return ::fsync(fd_) == 0 && flushed;
}

void MovieFile::close() {
  if (fd_ < 0) return;
  if (writeError_ == 0) flush();
  ::close(fd_);
  fd_ = -1;
}

bool MovieFile::isAtItsPath() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

bool MovieFile::copyBack(bool carryOn) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  try {
    platform::makePrivateFolder(path_.parent_path());
    // Written through a descriptor that only writes: read through one of our own on the same file.
    auto copy = createUnique(path_);
    const int source = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
      copy->close();
      copy->removeIfOurs();
      return false;
    }
    std::vector<char> buffer(1 << 20);
    bool copied = true;
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(source, buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        copied = n == 0;
        break;
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(copy->fd_, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          copied = false;
          break;
        }
        done += w;
      }
      if (!copied) break;
      at += n;
    }
    ::close(source);
    // Where the rename took the file: once the copy holds the movie, the part left there would be
    // a second, shorter movie of the same name that nothing names.
    std::optional<fs::path> left;
    char target[4096];
    if (const ssize_t length = ::readlink(self.c_str(), target, sizeof target - 1); length > 0) {
      std::string where(target, static_cast<std::size_t>(length));
      if (!where.ends_with(" (deleted)")) left = fs::path(where);
    }
    const dev_t leftDevice = device_;
    const ino_t leftInode = inode_;
    if (copied && carryOn) {
      // Writing goes on into the copy, from where it was: the copy takes the descriptor's number.
      const off_t position = ::lseek(fd_, 0, SEEK_CUR);
      copied = position >= 0 && ::lseek(copy->fd_, position, SEEK_SET) == position && ::dup3(copy->fd_, fd_, O_CLOEXEC) >= 0;
    }
    if (copied && ::fsync(copy->fd_) == 0) {
      path_ = copy->path_;
      device_ = copy->device_;
      inode_ = copy->inode_;
      copy->close();
      struct stat st {};
      if (left && ::lstat(left->c_str(), &st) == 0 && st.st_dev == leftDevice && st.st_ino == leftInode &&
          ::unlink(left->c_str()) == 0) {
        platform::Logger("MovieFile").notice("The movie's folder moved while it was written: it goes on at {}, and "
                                             "the part left in the moved folder was removed",
                                             path_.filename().string());
      }
      return true;
    }
    copy->close();
    copy->removeIfOurs();
  } catch (const platform::FileError&) {
  }
  return false;
}

bool MovieFile::keepAtItsPath() {
  if (fd_ < 0) return false;
  if (isAtItsPath()) return true;
  flush();
  if (copyBack(false)) return true;
  // Not copied back: a file that was only renamed is still the movie, under its new name.
  char target[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  const ssize_t length = ::readlink(self.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  const std::string where(target, static_cast<std::size_t>(length));
  struct stat st {};
  if (where.ends_with(" (deleted)") || ::stat(where.c_str(), &st) != 0 || st.st_ino != inode_ || st.st_dev != device_)
    return false;
  path_ = where;
  return true;
}

bool MovieFile::removeIfOurs() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  if (st.st_dev != device_ || st.st_ino != inode_) return false;
  return ::unlink(path_.c_str()) == 0;
}

}  // namespace murmory::sonvelt
