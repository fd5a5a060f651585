#pragma once
// The process's one video-search service, for everyone who needs it: the unified search, the query
// service's video provider, the commands. Until the live service starts and installs itself, a
// stand-in answers every operation as "still starting", so no caller checks for a missing service.
// Nothing puts the stand-in back: once installed, the live service stays until the process ends.
//
// Reads and writes are safe from any thread; the lock is held only to copy the reference, so a
// slow search never holds up another reader.
#include <memory>

#include "Intelligence/FrameSearch/FrameSearchServing.h"

namespace murmory::ai {

// Answers as a service that has not started: status unavailable(starting), search throws
// FrameSearchError(starting), no moments, model unavailable; every request does nothing. A fake
// that needs only a few operations may derive from it.
class UnavailableFrameSearchService : public FrameSearchServing {
 public:
  asio::awaitable<FrameIndexStatus> indexStatus(std::int64_t recordingId) override;
  asio::awaitable<FrameSearchResponse> search(std::string query, std::int64_t recordingId, int limit) override;
  asio::awaitable<std::vector<FrameSearchResult>> moments(std::string query, std::int64_t recordingId) override;
  asio::awaitable<void> indexNow(std::int64_t, bool) override { co_return; }
  asio::awaitable<void> cancelIndexing(std::int64_t) override { co_return; }
  asio::awaitable<void> reindex(std::int64_t) override { co_return; }
  asio::awaitable<void> indexAllLocalRecordings() override { co_return; }
  asio::awaitable<void> reindexAll() override { co_return; }
  asio::awaitable<FrameSearchModelState> modelState() override { co_return FrameSearchModelState::unavailable(); }
  asio::awaitable<void> downloadModel(bool) override { co_return; }
  asio::awaitable<void> cancelModelDownload() override { co_return; }
  asio::awaitable<void> removeModel() override { co_return; }
  asio::awaitable<void> setAutoIndexing(bool) override { co_return; }
};

struct FrameSearchEnvironment {
  // The service in use: the stand-in until one was set.
  static std::shared_ptr<FrameSearchServing> service();
  // Replaces the service; the previous one goes once nobody else holds it.
  static void setService(std::shared_ptr<FrameSearchServing> service);
};

}  // namespace murmory::ai
