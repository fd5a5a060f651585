#pragma once
// The bridge from the capture's threads to the live transcribers: each offered buffer is copied
// once, stamped with its arrival on the live timeline and queued on its track's stream. A stream
// holds a bounded number of unread chunks and drops its oldest when full, so an offer never waits
// and a slow reader loses only its own track's oldest audio.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "Intelligence/LiveRecap/LiveRecapBuffer.h"
#include "Platform/AudioCapture.h"

namespace murmory::ai {

struct LiveAudioChunk {
  platform::AudioPcmBuffer buffer;  // the chunk's own copy
  double start = 0;                 // s from the tap's origin, never negative
};

// One track's chunks; any number of writers, one reader. Thread-safe.
class LiveChunkStream {
 public:
  explicit LiveChunkStream(std::int64_t capacity);
  // Queues the chunk, dropping the oldest unread one when full; ignored once finished.
  void push(LiveAudioChunk chunk);
  // The reader gets what is queued, then the end.
  void finish();
  // The next chunk, waiting for one; none at the end or once `stop` is requested.
  std::optional<LiveAudioChunk> next(std::stop_token stop = {});
  std::size_t waiting() const;
  std::uint64_t dropped() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<LiveAudioChunk> chunks_;
  bool finished_ = false;
  std::uint64_t dropped_ = 0;
};

class LiveTranscriptionTap {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // `capacity` below 1 counts as 1.
  LiveTranscriptionTap(SteadyTime origin, std::int64_t capacity);
  ~LiveTranscriptionTap();  // finishes both streams
  LiveTranscriptionTap(const LiveTranscriptionTap&) = delete;
  LiveTranscriptionTap& operator=(const LiveTranscriptionTap&) = delete;

  const std::shared_ptr<LiveChunkStream>& youChunks() const { return you_; }
  const std::shared_ptr<LiveChunkStream>& remoteChunks() const { return remote_; }
  const std::shared_ptr<LiveChunkStream>& chunks(LiveRecapTrack track) const;

  // Any thread. A buffer without frames or channels gives no chunk; `at` is the arrival on the
  // steady clock.
  void offer(LiveRecapTrack track, const platform::AudioPcmBuffer& buffer, SteadyTime at);
  void finish();

 private:
  const SteadyTime origin_;
  std::shared_ptr<LiveChunkStream> you_;
  std::shared_ptr<LiveChunkStream> remote_;
};

}  // namespace murmory::ai
