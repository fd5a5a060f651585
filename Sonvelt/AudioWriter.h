#pragma once
// Writes one recording's audio while it is captured: a fragmented QuickTime movie with two AAC
// tracks, the microphone first (mono, 128 kbit/s) and the system audio second (stereo,
// 192 kbit/s). A fragment is written every 5 s, so a process that dies mid-recording leaves a file
// that plays up to its last complete fragment.
//
// Both tracks share one time line: time zero is the host-clock time at which writing started, and
// every buffer is placed at its presentation time minus that origin. A hole in either track is
// closed with silence (never longer than the recording has been running, whatever a buffer's
// timestamp says) and audio that overlaps what was already written is trimmed, so the microphone
// and the system audio stay aligned across dropped buffers, stalls and device switches.
//
// Appends never encode or touch the disk: they hand the buffer to a queue that the writer's own
// thread drains, so a slow disk never holds up the capture thread. Input that outruns a working
// writer is paced (the append waits while the writer keeps completing buffers); once the writer has
// made no progress for a second (a stalled disk) appends stop waiting and the queue
// grows, up to 60 s of audio, beyond which buffers are counted as drops and logged. Audio is never
// lost silently.
//
// A failed write (a full disk) or a failing encoder ends the file at its last complete fragment, so
// it stays readable up to there; later audio is counted as dropped. The failure is kept for the
// owner (writeFailure(), the failure handler, and what finishWriting() returns); nothing throws.
//
// Thread-safe. Control operations and the queries are blocking; finishWriting() returns when the
// file is complete. Call them from a worker (platform::offload) rather than from the main loop.
//
// Per recording: configure(), startWriting(), appends from the capture threads, finishWriting().
// reset() when a start fails half-way or the capture state is cleared.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Error.h"
#include "Platform/TimeUtil.h"
#include "Sonvelt/LiveAudioSink.h"
#include "Sonvelt/MediaBuffers.h"
#include "Sonvelt/SystemAudioWatchdog.h"

namespace murmory::sonvelt {

enum class MediaWriterErrorCode { fileCreationFailed, encoderUnavailable, configurationFailed };

// Errors of the audio and video writers; the message is the user-facing text.
class MediaWriterError : public platform::TypedError<MediaWriterErrorCode> {
 public:
  MediaWriterError(MediaWriterErrorCode code, const std::string& message, int errnoValue = 0)
      : TypedError(code, message), errno_(errnoValue) {}
  // errno when the system refused to create the file, else 0.
  int errnoValue() const noexcept { return errno_; }

 private:
  int errno_;
};

// A write to the movie that failed while recording: the file ends at its last complete fragment.
struct MediaWriteFailure {
  int errorNumber = 0;      // errno when the system refused the write, else 0
  std::string description;  // "No space left on device"
  bool operator==(const MediaWriteFailure&) const = default;
};
using MediaWriteFailureHandler = std::function<void(const MediaWriteFailure&)>;

class AudioWriter {
 public:
  struct TrackSummary {
    std::int64_t micBuffers = 0;
    std::int64_t systemBuffers = 0;  // silence buffers included
    std::int64_t micDrops = 0;
    std::int64_t systemDrops = 0;
    double micSeconds = 0;     // end of the microphone track, file seconds
    double systemSeconds = 0;  // end of the system track, file seconds
    double gapFilledSeconds = 0;  // silence inserted into the system track
    std::int64_t gapFillCount = 0;
  };

  // Reads the host clock that buffer presentation times use (platform::hostTimeNanoseconds by
  // default); tests inject their own.
  using HostClock = std::function<platform::MediaTime()>;

  explicit AudioWriter(SystemAudioWatchdogConfiguration watchdogConfiguration = SystemAudioWatchdogConfiguration::standard,
                       HostClock hostClock = {});
  ~AudioWriter();
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  // Prepares a new movie for `outputURL` at `targetSampleRate` (48000 from capture). The file is
  // created exclusively: an existing file is never truncated or replaced. When `outputURL` is
  // taken, the first free numbered variant is used ("Name-2_2025-03-04T09-05-07Z.mov" for a
  // capture-stamped name, "Name-2.mov" otherwise). Returns the path actually created; callers name
  // sibling files (video, markers, sidecar) after it. Replaces a previous configuration that was
  // never started (removing the file that one created). Throws MediaWriterError.
  std::filesystem::path configure(const std::filesystem::path& outputURL, double targetSampleRate);

  // Starts the movie; true when writing has begun. False (logged "Failed to start asset writer: %s")
  // without a configured movie or when the header cannot be written; writeFailure() then says why
  // the header was refused.
  bool startWriting();

  // Encodes what is pending, closes both tracks and completes the file; never throws. Returns the
  // write failure of this recording, if one happened (the file then ends where writing failed).
  // `capturedUntil` (host clock): when capture ended; both tracks then run at least to there, the
  // time no buffer came closed with silence, so the movie lasts as long as the recording ran.
  std::optional<MediaWriteFailure> finishWriting(std::optional<platform::MediaTime> capturedUntil = std::nullopt);

  // The counters once every buffer handed in so far has been written.
  TrackSummary trackSummary() const;

  // The first write failure of the current (or last) recording; cleared by the next start.
  std::optional<MediaWriteFailure> writeFailure() const;
  // Called once per recording when a write first fails, on the writer's thread (or the one calling
  // finishWriting), with none of the writer's locks held; it must not finish or reset the writer.
  void setWriteFailureHandler(MediaWriteFailureHandler handler);
  // For tests: consulted before every write of the movies this writer creates from now on.
  void setWriteHookForTesting(std::function<int(std::size_t bytes)> hook);
  // Called before each frame goes to an encoder, from the next configure() on: a negative AVERROR
  // stands in for the encoder's answer (an encoder that fails).
  void setEncodeHookForTesting(std::function<int()> hook);

  // Forgets the movie so the next recording starts clean. A movie this writer created but never
  // wrote audio into (a start that failed half-way) is removed; a recording with audio is kept.
  void reset();

  // The sample path. True while writing (whether the buffer was then written, trimmed away or
  // dropped), false otherwise. Called on the capture threads; never waits on a stalled writer for
  // longer than its stall limit.
  bool appendMicrophoneAudio(const AudioSampleBuffer& buffer);
  bool appendSystemAudio(const AudioSampleBuffer& buffer);

  // What the capture engine reads and sets; none of these waits for the writer's thread.
  // Host-clock time of the file's time zero; absent before the first start and after reset().
  std::optional<platform::MediaTime> sessionStartTime() const;
  // Uptime seconds at which the last system buffer was taken while writing.
  std::optional<double> lastSystemBufferArrival() const;
  // Set just before a replacement system-audio stream starts; the next hole after the buffers
  // already handed in is logged as such.
  void setSystemStreamRestarted(bool restarted);
  // The same two for the microphone's stream.
  std::optional<double> lastMicrophoneBufferArrival() const;
  void setMicrophoneStreamRestarted();
  // The file being written or last written. Once finished, where the movie is kept (its folder made
  // again when it was removed or renamed while written, see MovieFile::keepAtItsPath); none when the
  // movie could not be kept.
  std::optional<std::filesystem::path> outputURL() const;

  // The live-sink slot, under its own lock: install or remove (nullptr) the sink, and take it.
  void setLiveSink(std::shared_ptr<const LiveSinkBox> sink);
  std::shared_ptr<const LiveSinkBox> liveSink() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmory::sonvelt
