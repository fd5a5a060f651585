#include "Intelligence/GeminiAudioChunker.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <optional>

#include "Intelligence/CloudChunkAudio.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/AacFileWriter.h"

namespace murmory::ai {

namespace {

const char* messageOf(GeminiChunkerErrorCode code) {
  switch (code) {
    case GeminiChunkerErrorCode::noAudioTracks: return "The recording does not contain an audio track.";
    case GeminiChunkerErrorCode::invalidDuration: return "The recording has an invalid duration.";
    case GeminiChunkerErrorCode::cannotConfigureReader: return "Could not configure native audio decoding.";
    case GeminiChunkerErrorCode::cannotConfigureWriter: return "Could not configure native AAC encoding.";
    case GeminiChunkerErrorCode::readerFailed: return "Native audio decoding failed.";
    case GeminiChunkerErrorCode::writerFailed: return "Native AAC encoding failed.";
    case GeminiChunkerErrorCode::emptyChunk: return "Native audio encoding produced an empty chunk.";
  }
  return "";
}

const platform::Logger& chunkerLog() {
  static const platform::Logger log("GeminiAudioChunker");
  return log;
}

}  // namespace

GeminiChunkerError::GeminiChunkerError(GeminiChunkerErrorCode code) : TypedError(code, messageOf(code)) {}

GeminiAudioChunker GeminiAudioChunker::load(const std::filesystem::path& source, std::stop_token stop) {
  platform::AudioAsset asset = platform::AudioAsset::open(source, stop);
  if (asset.audioTracks().empty()) throw GeminiChunkerError(GeminiChunkerErrorCode::noAudioTracks);
  const double duration = asset.duration().seconds();
  if (!std::isfinite(duration) || duration <= 0) throw GeminiChunkerError(GeminiChunkerErrorCode::invalidDuration);
  return GeminiAudioChunker(std::move(asset), duration);
}

void GeminiAudioChunker::writeChunk(const GeminiAudioChunkRange& range, const std::filesystem::path& target,
                                    std::stop_token stop) const {
  std::error_code ignored;
  std::filesystem::remove(target, ignored);
  try {
    encode(range, target, stop);
  } catch (...) {
    std::filesystem::remove(target, ignored);
    throw;
  }
}

void GeminiAudioChunker::encode(const GeminiAudioChunkRange& range, const std::filesystem::path& target,
                                std::stop_token stop) const {
  using platform::MediaTime;
  const double length = range.end - range.start;
  if (!std::isfinite(range.start) || !std::isfinite(length) || length <= 0)
    throw GeminiChunkerError(GeminiChunkerErrorCode::cannotConfigureReader);
  // Times on a 600-per-second clock, as the range's times are given to the reader.
  const MediaTime start = MediaTime::fromSeconds(std::max(0.0, range.start), 600);
  const MediaTime duration = MediaTime::fromSeconds(length, 600);

  std::vector<platform::AudioAssetReader::TrackVolume> volumes;
  const float weight = 1.0f / static_cast<float>(audioTracks().size());
  for (const auto& track : audioTracks()) volumes.push_back({track.trackID, weight});
  platform::AudioAssetReader reader(asset_, std::move(volumes), sampleRate);
  reader.setTimeRange(start, duration);
  if (!reader.start()) throw GeminiChunkerError(GeminiChunkerErrorCode::cannotConfigureReader);

  std::optional<platform::AacFileWriter> writer;
  try {
    createPrivateFile(target);
    writer.emplace(target, platform::AacFileSettings{sampleRate, 1, bitRate});
  } catch (const std::exception&) {
    throw GeminiChunkerError(GeminiChunkerErrorCode::cannotConfigureWriter);
  }
  // Buffers are placed on the chunk's own line from the range's start: a hole in a track is
  // silence, so what is said stays at its time.
  std::int64_t written = 0;
  bool wroteAny = false;
  std::vector<float> silence;
  while (true) {
    if (stop.stop_requested()) platform::throwCancelled();
    auto buffer = reader.next(stop);
    if (!buffer) break;
    const auto placement = PCMStreamTimeline::placement(buffer->presentationTime - start,
                                                        static_cast<std::int64_t>(buffer->samples.size()), written,
                                                        sampleRate);
    try {
      if (placement.silenceSamples > 0) {
        silence.assign(static_cast<std::size_t>(placement.silenceSamples), 0.0f);
        writer->append(silence);
      }
      writer->append(std::span<const float>(buffer->samples).subspan(static_cast<std::size_t>(placement.skipSamples)));
    } catch (const platform::AudioFileError&) {
      throw GeminiChunkerError(GeminiChunkerErrorCode::writerFailed);
    }
    written = placement.nextWrittenSamples;
    wroteAny = wroteAny || placement.keptSamples > 0;
  }
  if (reader.status() == platform::AudioReaderStatus::cancelled) platform::throwCancelled();
  if (reader.status() != platform::AudioReaderStatus::completed)
    throw GeminiChunkerError(GeminiChunkerErrorCode::readerFailed);
  try {
    writer->finish();
  } catch (const platform::AudioFileError&) {
    throw GeminiChunkerError(GeminiChunkerErrorCode::writerFailed);
  }
  if (stop.stop_requested()) platform::throwCancelled();
  std::error_code sizeError;
  if (!wroteAny || std::filesystem::file_size(target, sizeError) < 1 || sizeError)
    throw GeminiChunkerError(GeminiChunkerErrorCode::emptyChunk);
  const double actual = platform::AudioAsset::open(target).duration().seconds();
  chunkerLog().debug("{}", platform::pub(fmt::format("[Gemini] Prepared AAC chunk: requested={:f}s, actual={:f}s",
                                                     length, actual)));
}

}  // namespace murmory::ai
