#pragma once
// The inside of one mux: checks and measures the two inputs, copies the video's compressed
// samples unchanged, mixes the audio tracks to 48 kHz stereo AAC aligned to the video's first
// frame, writes a QuickTime movie and validates it. Internal to MediaMuxer.
#include <cstdint>
#include <filesystem>
#include <stop_token>

#include "Sonvelt/Deadline.h"
#include "Sonvelt/MediaMuxer.h"

namespace murmory::sonvelt::detail {

struct RenderRequest {
  std::filesystem::path videoURL;
  std::filesystem::path audioURL;
  std::filesystem::path outputURL;  // created exclusively; left for the caller to move or remove
  double audioLeadTime = 0;
  MuxValidationDepth depth = MuxValidationDepth::metadata;
  MuxBudget budget;
};

struct ValidatedOutput {
  double duration = 0;
  std::int64_t fileSize = 0;
  MuxValidationDepth depth = MuxValidationDepth::metadata;
};

// Throws MuxerError, or platform::ConcurrencyError(cancelled) when `stop` or the handle cancels.
// Resets `deadline` to the budget for the video's length once it is known.
ValidatedOutput renderAndValidate(const RenderRequest& request, MuxCancellationHandle& handle, Deadline& deadline,
                                  std::stop_token stop);

// Track counts of a movie (attached pictures and data tracks not counted); exportFailed when it
// cannot be opened.
struct TrackCounts {
  int video = 0;
  int audio = 0;
};
TrackCounts countTracks(const std::filesystem::path& file);

}  // namespace murmory::sonvelt::detail
