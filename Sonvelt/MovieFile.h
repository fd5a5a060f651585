#pragma once
// A movie file that FFmpeg writes through a descriptor we opened ourselves: created with O_EXCL so
// an existing file is never truncated, removed on failure only while it is still the file we
// created, and fsynced before it counts as written. Internal to the media writers and the muxer.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/rational.h>
struct AVIOContext;
struct AVCodecContext;
struct AVFormatContext;
struct AVStream;
struct AVPacket;
}

namespace murmory::sonvelt {

// Keeps FFmpeg's own chatter (encoder statistics) off stderr; errors still show. Idempotent.
void quietFFmpegLogs();

// Hands every packet `encoder` has ready to `container` as packets of `stream` (retimed from the
// encoder's time base to the stream's); `adjust` may amend each packet first. Interleaved writing
// when the container holds more than one stream being filled at once. Returns 0, or the first
// write's error, or the encoder's when it fails to give a packet (later packets are still taken
// from the encoder and dropped).
int writeEncoderPackets(AVCodecContext* encoder, AVFormatContext* container, AVStream* stream, bool interleaved,
                        const std::function<void(AVPacket*)>& adjust = {});
// Writes one packet of `stream` whose times are in `timeBase` (retimed to the stream's); the
// packet is left empty. Returns 0 or the write's error.
int writeStreamPacket(AVPacket* packet, AVRational timeBase, AVFormatContext* container, AVStream* stream, bool interleaved);

// Called before every write of a movie the writers create: `bytes` about to be written; returning a
// negative errno fails the write with it. Lets tests stand in for a full or stalled disk.
using MovieWriteHook = std::function<int(std::size_t bytes)>;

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
  void setWriteHook(MovieWriteHook hook) { writeHook_ = std::move(hook); }
  // Hands buffered bytes to the kernel. False once any write has failed. Each flush that succeeds
  // marks everything written so far as complete (the writers flush after whole fragments).
  bool flush();
  // The errno of the first failed write (0 when none failed).
  int writeError() const { return writeError_; }
  // After a failed write: cuts the file back to the end of what the last successful flush wrote,
  // so it ends on a complete fragment instead of a torn one. True when cut.
  bool truncateToLastFlush();
  // Flushes and fsyncs; false on failure.
  bool sync();
  // Flushes and closes the descriptor (idempotent).
  void close();
  // Removes the file if the path still names the file this object created. True when removed.
  bool removeIfOurs();
  // Before close: where the movie is kept. While it was written its folder may have been renamed or
  // removed; flush() then carries on at its path within a second (copied there, its folder made
  // again, a numbered variant when the name is taken meanwhile), and this does the same for what
  // is left, else leaves the movie where the rename took it. path() names the result; false when
  // the movie has no name left (removed, and its path cannot be made again).
  bool keepAtItsPath();
  // Whether the path still names this file.
  bool isAtItsPath() const;

 private:
  MovieFile(std::filesystem::path path, int fd);
  static int writePacket(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  // Copies what was written to the path (its folder made again); with `carryOn` writing goes on in
  // the copy. False when it could not be made.
  bool copyBack(bool carryOn);

  std::filesystem::path path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  AVIOContext* io_ = nullptr;
  std::function<bool()> shouldStop_;
  MovieWriteHook writeHook_;
  int writeError_ = 0;
  std::int64_t flushedSize_ = 0;
  std::chrono::steady_clock::time_point lastLook_ = std::chrono::steady_clock::now();
};

}  // namespace murmory::sonvelt
