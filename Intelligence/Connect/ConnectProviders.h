#pragma once
// The two optional providers of the query service: semantic transcript search and video search.
// Implementations must be safe to call from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/Connect/ConnectRecords.h"

namespace murmory::ai {

class ConnectSemanticSearching {
 public:
  virtual ~ConnectSemanticSearching() = default;
  // Passages close in meaning to `query` (trimmed, not empty), best first; `recordingId` absent
  // searches the whole library; `limit` is 1 to 50. Any exception makes the service answer with
  // keyword hits instead.
  virtual std::vector<ConnectSemanticMatch> search(const std::string& query, std::optional<std::int64_t> recordingId,
                                                   int limit) = 0;
};

class ConnectVideoProvider {
 public:
  virtual ~ConnectVideoProvider() = default;
  // Moments of the recording's video (found to be on this machine) matching `query`, best first.
  // Exceptions reach the caller of the query service unchanged.
  virtual std::vector<ConnectVideoMatch> searchVideo(std::int64_t recordingId, const std::filesystem::path& videoURL,
                                                     const std::string& query, int limit) = 0;
  // The frame at `timeMs` (0 or more) as PNG, at most maxPixelSize (1 or more) on its longest side;
  // none when no frame can be had. Never throws.
  virtual std::optional<ConnectImage> frame(const std::filesystem::path& videoURL, std::int64_t timeMs,
                                            int maxPixelSize) = 0;
};

}  // namespace murmory::ai
