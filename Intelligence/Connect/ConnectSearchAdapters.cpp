#include "Intelligence/Connect/ConnectSearchAdapters.h"

#include "Intelligence/Connect/ConnectImageEncoder.h"
#include "Platform/Concurrency.h"

namespace murmory::ai {

std::vector<ConnectSemanticMatch> RAGPipelineSemanticSearch::search(const std::string& query,
                                                                    std::optional<std::int64_t> recordingId, int limit) {
  std::vector<ConnectSemanticMatch> matches;
  for (const auto& result : pipeline_->search(query, limit, recordingId)) {
    matches.push_back({result.recordingId, result.startTime, result.endTime, result.speaker, result.text,
                       static_cast<double>(result.score)});
  }
  return matches;
}

std::vector<ConnectSemanticMatch> AIServiceSemanticSearch::search(const std::string& query,
                                                                  std::optional<std::int64_t> recordingId, int limit) {
  auto pipeline = pipeline_ ? pipeline_() : nullptr;
  if (!pipeline) throw Unavailable();
  return RAGPipelineSemanticSearch(std::move(pipeline)).search(query, recordingId, limit);
}

std::vector<ConnectVideoMatch> FrameSearchVideoProvider::searchVideo(std::int64_t recordingId,
                                                                     const std::filesystem::path&,
                                                                     const std::string& query, int limit) {
  auto service = service_ ? service_() : nullptr;
  if (!service) throw ConnectError::notReady("Video search is still starting. Try again in a moment.");
  FrameSearchResponse response;
  try {
    // The provider is called on a worker thread that may wait; the search runs on the pool.
    std::function<asio::awaitable<FrameSearchResponse>()> searching =
        [service, query, recordingId, limit]() -> asio::awaitable<FrameSearchResponse> {
      co_return co_await service->search(query, recordingId, limit);
    };
    response = platform::waitForWork<FrameSearchResponse>(platform::workerPool().get_executor(), std::move(searching));
  } catch (const FrameSearchError& error) {
    switch (error.code()) {
      case FrameSearchErrorCode::starting:
        throw ConnectError::notReady("Video search is still starting. Try again in a moment.");
      case FrameSearchErrorCode::libraryUnavailable:
        throw ConnectError::notReady("Murmory's library isn't available right now.");
      case FrameSearchErrorCode::notIndexed:
        throw ConnectError::notReady(
            "This recording's video hasn't been indexed for search yet. Open it in Murmory and choose Index Now, or "
            "wait for background indexing.");
      case FrameSearchErrorCode::queryTooShort:
        throw ConnectError::invalidArgument("query is too short for video search");
      case FrameSearchErrorCode::storageFailed:
        throw ConnectError::notReady("Video search couldn't read its index. Try again later.");
    }
    throw;
  }
  std::vector<ConnectVideoMatch> matches;
  for (const auto& result : response.results) {
    ConnectVideoMatch match;
    match.videoTimeMs = result.timeMs;
    match.videoEndTimeMs = result.endTimeMs;
    match.score = result.score;
    switch (result.reason.kind) {
      case FrameMatchReason::Kind::onScreenText: match.reason = ConnectVideoMatchReason::onScreenText; break;
      case FrameMatchReason::Kind::onScreenTextAndVisual:
        match.reason = ConnectVideoMatchReason::onScreenTextAndVisual;
        break;
      case FrameMatchReason::Kind::visual: match.reason = ConnectVideoMatchReason::visual; break;
    }
    if (match.reason != ConnectVideoMatchReason::visual && result.reason.snippet) {
      match.snippet = result.reason.snippet->text();
    }
    matches.push_back(std::move(match));
  }
  return matches;
}

std::optional<ConnectImage> FrameSearchVideoProvider::frame(const std::filesystem::path& videoURL, std::int64_t timeMs,
                                                            int maxPixelSize) {
  if (!loader_) return std::nullopt;
  auto picture = loader_->thumbnail(videoURL, timeMs);
  if (!picture) return std::nullopt;
  return ConnectImageEncoder::png(*picture, maxPixelSize);
}

}  // namespace murmory::ai
