#include "Intelligence/LiveRecap/LiveTranscriptionTap.h"

#include <algorithm>

namespace murmory::ai {

LiveChunkStream::LiveChunkStream(std::int64_t capacity) : capacity_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1))) {}

void LiveChunkStream::push(LiveAudioChunk chunk) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (chunks_.size() >= capacity_) {
      chunks_.pop_front();
      ++dropped_;
    }
    chunks_.push_back(std::move(chunk));
  }
  ready_.notify_one();
}

void LiveChunkStream::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ready_.notify_all();
}

std::optional<LiveAudioChunk> LiveChunkStream::next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait(lock, stop, [&] { return !chunks_.empty() || finished_; })) return std::nullopt;
  if (chunks_.empty()) return std::nullopt;
  auto chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return chunk;
}

std::size_t LiveChunkStream::waiting() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

std::uint64_t LiveChunkStream::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

LiveTranscriptionTap::LiveTranscriptionTap(SteadyTime origin, std::int64_t capacity)
    : origin_(origin), you_(std::make_shared<LiveChunkStream>(capacity)), remote_(std::make_shared<LiveChunkStream>(capacity)) {}

LiveTranscriptionTap::~LiveTranscriptionTap() { finish(); }

const std::shared_ptr<LiveChunkStream>& LiveTranscriptionTap::chunks(LiveRecapTrack track) const {
  return track == LiveRecapTrack::remote ? remote_ : you_;
}

void LiveTranscriptionTap::offer(LiveRecapTrack track, const platform::AudioPcmBuffer& buffer, SteadyTime at) {
  if (buffer.channels < 1 || !(buffer.sampleRate > 0)) return;
  const auto frames = buffer.frameCount();
  if (frames < 1) return;
  LiveAudioChunk chunk;
  chunk.buffer.sampleRate = buffer.sampleRate;
  chunk.buffer.channels = buffer.channels;
  chunk.buffer.hostTimeNanoseconds = buffer.hostTimeNanoseconds;
  const auto count = static_cast<std::ptrdiff_t>(frames * buffer.channels);
  chunk.buffer.samples.assign(buffer.samples.begin(), buffer.samples.begin() + count);
  chunk.start = std::max(0.0, std::chrono::duration<double>(at - origin_).count());
  chunks(track)->push(std::move(chunk));
}

void LiveTranscriptionTap::finish() {
  you_->finish();
  remote_->finish();
}

}  // namespace murmory::ai
