#pragma once
// The query service's providers over the library's own services: semantic transcript search over a
// retrieval pipeline, and video search and frames over frame search and its thumbnail loader.
#include <functional>
#include <memory>

#include "Intelligence/Connect/ConnectProviders.h"
#include "Intelligence/FrameSearch/FrameSearchServing.h"

namespace murmory::ai {

// The vector search of indexed transcript segments, as the retrieval pipeline offers it.
class SemanticSearchPipeline {
 public:
  struct Result {
    std::int64_t recordingId = 0;
    double startTime = 0;
    double endTime = 0;
    std::string text;
    std::optional<std::string> speaker;
    float score = 0;
  };
  virtual ~SemanticSearchPipeline() = default;
  // Best first; throws while the index is not open.
  virtual std::vector<Result> search(const std::string& query, int limit, std::optional<std::int64_t> recordingFilter) = 0;
};

class RAGPipelineSemanticSearch final : public ConnectSemanticSearching {
 public:
  explicit RAGPipelineSemanticSearch(std::shared_ptr<SemanticSearchPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  std::vector<ConnectSemanticMatch> search(const std::string& query, std::optional<std::int64_t> recordingId,
                                           int limit) override;

 private:
  std::shared_ptr<SemanticSearchPipeline> pipeline_;
};

// Semantic search through the AI service, looked up anew on every call: the service offers its
// pipeline only once it is ready (never while AI is switched off), and until then every search throws
// Unavailable, so the query service answers with keyword hits.
class AIServiceSemanticSearch final : public ConnectSemanticSearching {
 public:
  struct Unavailable : std::runtime_error {
    Unavailable() : std::runtime_error("semantic search unavailable") {}
  };
  explicit AIServiceSemanticSearch(std::function<std::shared_ptr<SemanticSearchPipeline>()> pipeline)
      : pipeline_(std::move(pipeline)) {}
  std::vector<ConnectSemanticMatch> search(const std::string& query, std::optional<std::int64_t> recordingId,
                                           int limit) override;

 private:
  std::function<std::shared_ptr<SemanticSearchPipeline>()> pipeline_;
};

class FrameSearchVideoProvider final : public ConnectVideoProvider {
 public:
  // `service` is asked for the current frame-search service on every search.
  FrameSearchVideoProvider(std::function<std::shared_ptr<FrameSearchServing>()> service,
                           std::shared_ptr<FrameThumbnailLoading> loader)
      : service_(std::move(service)), loader_(std::move(loader)) {}
  // Frame-search failures become ConnectErrors whose messages say what to do.
  std::vector<ConnectVideoMatch> searchVideo(std::int64_t recordingId, const std::filesystem::path& videoURL,
                                             const std::string& query, int limit) override;
  std::optional<ConnectImage> frame(const std::filesystem::path& videoURL, std::int64_t timeMs,
                                    int maxPixelSize) override;

 private:
  std::function<std::shared_ptr<FrameSearchServing>()> service_;
  std::shared_ptr<FrameThumbnailLoading> loader_;
};

}  // namespace murmory::ai
