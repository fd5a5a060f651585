#include "Platform/Runtime/AudioFileDecoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Platform/Runtime/AudioAssetReader.h"

namespace murmory::platform {
namespace {

[[noreturn]] void fail(AudioFileErrorCode code, const std::string& message) { throw AudioFileError(code, message); }

class Collector {
 public:
  Collector(const AudioFileDecoding& d, const std::function<void(std::span<const float>)>& onWindow)
      : decoding_(d), onWindow_(onWindow),
        maxSamples_(static_cast<std::uint64_t>(std::max(0.0, d.maxDurationSeconds) * AudioFileDecoding::sampleRate)) {
    buffer_.reserve(std::max<std::size_t>(1, d.windowSamples));
  }
  void add(const float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (++total_ > maxSamples_) fail(AudioFileErrorCode::tooLong, "The audio is longer than allowed.");
      const float s = samples[i];
      buffer_.push_back(std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f);
      if (buffer_.size() >= std::max<std::size_t>(1, decoding_.windowSamples)) emit();
    }
  }
  void emit() {
    if (buffer_.empty()) return;
    onWindow_(buffer_);
    buffer_.clear();
  }
  std::uint64_t total() const { return total_; }

 private:
  const AudioFileDecoding& decoding_;
  const std::function<void(std::span<const float>)>& onWindow_;
  std::uint64_t maxSamples_;
  std::uint64_t total_ = 0;
  std::vector<float> buffer_;
};

}  // namespace

std::uint64_t decodeAudioFile(const std::filesystem::path& file, const AudioFileDecoding& decoding,
                              const std::function<void(std::span<const float>)>& onWindow, std::stop_token stop) {
  const AudioAsset asset = AudioAsset::open(file, stop);
  if (asset.audioTracks().empty()) fail(AudioFileErrorCode::noAudio, "The file holds no audio.");
  // A movie with several audio tracks (microphone and system audio) is heard as their even mix.
  std::vector<AudioAssetReader::TrackVolume> tracks;
  const auto share = static_cast<float>(1.0 / static_cast<double>(asset.audioTracks().size()));
  for (const auto& t : asset.audioTracks()) tracks.push_back({t.trackID, share});
  AudioAssetReader reader(asset, std::move(tracks), AudioFileDecoding::sampleRate);
  if (!reader.start()) fail(AudioFileErrorCode::decodingFailed, "The audio decoder cannot be opened.");
  Collector out(decoding, onWindow);
  while (auto buffer = reader.next(stop)) out.add(buffer->samples.data(), buffer->samples.size());
  if (reader.status() == AudioReaderStatus::cancelled) fail(AudioFileErrorCode::cancelled, "Decoding was cancelled.");
  if (reader.status() != AudioReaderStatus::completed) fail(AudioFileErrorCode::decodingFailed, "The audio could not be decoded.");
  out.emit();
  return out.total();
}

std::vector<float> decodeAudioFile(const std::filesystem::path& file, const AudioFileDecoding& decoding,
                                   std::stop_token stop) {
  std::vector<float> all;
  decodeAudioFile(file, decoding, [&](std::span<const float> w) { all.insert(all.end(), w.begin(), w.end()); }, stop);
  return all;
}

}  // namespace murmory::platform
