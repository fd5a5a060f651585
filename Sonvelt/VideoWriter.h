#pragma once
// Writes the meeting window's frames as a QuickTime movie with one video track: H.264 High
// (libx264) or HEVC Main (libx265), no B-frames, a key frame at most every 2 s of video (the first
// frame at or after that time, repeats included), written in fragments of about 5 s, so an
// interrupted recording stays readable up to its last fragment. The encoders neither look ahead nor
// keep frames in flight, so each frame reaches the file as it is encoded and a crash loses at most
// the fragment being written. Video only; the muxer joins it with the audio later.
//
// While the capture delivers no frames, a timer repeats the last frame about once a second,
// stamped with the host clock, so the video's time line stays continuous. A repeat of the held
// picture is not encoded again: it is a copy of the key frame the encoder made of it, or of the
// picture the encoder coded right after that key frame, in turn.
//
// Frames are encoded on the writer's own thread, never on the capture thread: writeVideoFrame()
// hands the frame to a short queue. While the encoder keeps completing frames a full queue makes
// the capture wait for it, so an encoder slower than the window (a busy processor) keeps the
// frames it can, evenly; once the encoder has been stuck on one frame for a second (a stalled
// disk, a key frame on a starved processor) frames that find the queue full are dropped, counted
// and logged once per burst, until a frame is done within the second again. Captured and repeated
// frames are encoded strictly one at a time in increasing time.
//
// A failed write (a full disk) or a failing encoder ends the movie at its last complete fragment;
// the failure is kept for the owner (writeFailure(), the failure handler, what finishWriting()
// returns).
//
// Thread-safe. Control calls are blocking; finishWriting() returns when the file is complete.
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

  // Hands one captured frame to the writer's thread while writing; frames it cannot write (before
  // the start, after finishing, non-increasing timestamps) are dropped. False when the frame was
  // not taken: the writer is not writing, or it is stalled and its queue is full (a dropped frame).
  bool writeVideoFrame(const VideoFrame& frame);

  // Starts the stall timer (every 500 ms the writer's thread repeats the last frame, stamped with
  // the host clock, when it is stalled). Call after startWriting(); finishWriting() and reset()
  // stop it.
  void startRepeatingStalledFrames();

  // Appends the last frame again, stamped `now`, when at least 1 s passed since the last append.
  // Runs after the frames already handed in; waits for the answer.
  bool repeatLastFrameIfStalled(platform::MediaTime now);

  // The capture is running and the window has not changed as of `at` (host clock). Repeats soon
  // after such word fill a window that holds still; only a stall of ten repeats without it (the
  // capture failed or stopped) is logged. Any thread; does not wait.
  void noteWindowUnchanged(platform::MediaTime at);

  // Stops the timer, writes the frames still queued, flushes the encoder and completes the file;
  // never throws. Returns the recording's write failure, if one happened.
  std::optional<MediaWriteFailure> finishWriting();

  // Back to the initial state for another recording. A movie this writer created but never wrote
  // a frame into is removed.
  void reset();

  std::int64_t frameCount() const;          // captured frames written (repeats not counted)
  std::int64_t repeatedFrameCount() const;  // repeats appended to fill stalls
  std::int64_t droppedFrameCount() const;   // refused by a full queue while the encoder was stuck
  // The first write failure of the current (or last) recording; cleared by the next start.
  std::optional<MediaWriteFailure> writeFailure() const;
  // Called once per recording when a write first fails, on the writer's thread (or the one calling
  // finishWriting), with none of the writer's locks held; it must not finish or reset the writer.
  void setWriteFailureHandler(MediaWriteFailureHandler handler);
  // For tests: consulted before every write of the movies this writer creates from now on.
  void setWriteHookForTesting(std::function<int(std::size_t bytes)> hook);
  // Called before each frame goes to the encoder, from the next configure() on: a negative AVERROR
  // stands in for the encoder's answer (an encoder that fails).
  void setEncodeHookForTesting(std::function<int()> hook);
  // Host-clock time of the file's time zero (the first written frame); absent before it.
  std::optional<platform::MediaTime> videoStartTime() const;
  std::optional<std::filesystem::path> outputURL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmory::sonvelt
