#pragma once
// A movie file that FFmpeg writes through a descriptor we opened ourselves: created with O_EXCL so
// an existing file is never truncated, removed on failure only while it is still the file we
// created, and fsynced before it counts as written. Internal to the media writers and the muxer.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

extern "C" {
struct AVIOContext;
}

namespace murmory::sonvelt {

// Keeps FFmpeg's own chatter (encoder statistics) off stderr; errors still show. Idempotent.
void quietFFmpegLogs();

// FFmpeg's text for an error code.
std::string ffmpegErrorText(int errorCode);

class MovieFile {
 public:
  // Creates `path` exclusively; throws platform::FileError (alreadyExists when taken).
  static std::unique_ptr<MovieFile> createExclusively(const std::filesystem::path& path);
  // Creates `wanted`, or when it is taken the first free numbered variant of it: "-N" goes before
  // a trailing capture stamp ("Name-2_2025-03-04T09-05-07Z.mov"), else at the end of the stem.
  static std::unique_ptr<MovieFile> createUnique(const std::filesystem::path& wanted);
  static std::filesystem::path numberedVariant(const std::filesystem::path& wanted, int number);

  ~MovieFile();
  MovieFile(const MovieFile&) = delete;
  MovieFile& operator=(const MovieFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The AVIOContext that writes (and seeks) on the descriptor; owned by this object.
  AVIOContext* io() const { return io_; }
  // Consulted before every write: true makes the write fail with AVERROR_EXIT.
  void setInterrupt(std::function<bool()> shouldStop) { shouldStop_ = std::move(shouldStop); }
  // Hands buffered bytes to the kernel.
  void flush();
  // Flushes and fsyncs; false on failure.
  bool sync();
  // Flushes and closes the descriptor (idempotent).
  void close();
  // Removes the file if the path still names the file this object created. True when removed.
  bool removeIfOurs();

 private:
  MovieFile(std::filesystem::path path, int fd);
  static int writePacket(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

  std::filesystem::path path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  AVIOContext* io_ = nullptr;
  std::function<bool()> shouldStop_;
};

}  // namespace murmory::sonvelt
