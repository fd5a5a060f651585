#pragma once
// Writes the meeting window's frames as a QuickTime movie with one video track: H.264 High
// (libx264) or HEVC Main (libx265), no B-frames, a key frame at least every 2 s, written in
// fragments of about 5 s (each starting at a key frame) so an interrupted recording stays
// readable up to its last fragment. Video only; the muxer joins it with the audio later.
//
// While the capture delivers no frames, a timer repeats the last frame about once a second,
// stamped with the host clock, so the video's time line stays continuous.
//
// Thread-safe: one mutex guards all state and is held for each whole operation, so captured and
// repeated frames are encoded strictly one at a time in increasing time. Blocking calls;
// finishWriting() returns when the file is complete.
//
// Per recording: configure(), startWriting(), startRepeatingStalledFrames(), writeVideoFrame()
// until the stream stops, finishWriting(), then reset(). reset() instead of finishing when the
// capture fails to start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/TimeUtil.h"
#include "Sonvelt/AudioWriter.h"
#include "Sonvelt/MediaBuffers.h"

namespace murmory::sonvelt {

class VideoWriter {
 public:
  // Reads the clock of the frames' presentation times (platform::hostTimeNanoseconds by default).
  using HostClock = std::function<platform::MediaTime()>;

  explicit VideoWriter(HostClock hostClock = {});
  ~VideoWriter();
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // Prepares a movie at `outputURL`, created exclusively (an existing file is never truncated;
  // a taken name gets a numbered variant, as AudioWriter::configure). Frames of another size are
  // scaled to width x height (rounded down to even numbers). Returns the path created.
  // Throws MediaWriterError (no such encoder, file cannot be created).
  std::filesystem::path configure(const std::filesystem::path& outputURL, int width, int height, double frameRate,
                                  int bitrate, bool useHEVC);

  // True when the movie was started; false (logged "Failed to start asset writer: %s") otherwise.
  bool startWriting();

  // Appends one captured frame while writing; drops frames it cannot write (before the start,
  // after finishing, non-increasing timestamps).
  void writeVideoFrame(const VideoFrame& frame);

  // Starts the stall timer (every 500 ms it calls repeatLastFrameIfStalled with the host clock).
  // Call after startWriting(); finishWriting() and reset() stop it.
  void startRepeatingStalledFrames();

  // Appends the last frame again, stamped `now`, when at least 1 s passed since the last append.
  bool repeatLastFrameIfStalled(platform::MediaTime now);

  // Stops the timer, flushes the encoder and completes the file; never throws.
  void finishWriting();

  // Back to the initial state for another recording. A movie this writer created but never wrote
  // a frame into is removed.
  void reset();

  std::int64_t frameCount() const;          // captured frames written (repeats not counted)
  std::int64_t repeatedFrameCount() const;  // repeats appended to fill stalls
  // Host-clock time of the file's time zero (the first written frame); absent before it.
  std::optional<platform::MediaTime> videoStartTime() const;
  std::optional<std::filesystem::path> outputURL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmory::sonvelt
