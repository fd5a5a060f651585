#include <gtest/gtest.h>

#include "Intelligence/Connect/ConnectSearchAdapters.h"
#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"

namespace murmory::ai {
namespace {

class FakePipeline : public SemanticSearchPipeline {
 public:
  std::optional<std::int64_t> filter;
  std::vector<Result> search(const std::string&, int, std::optional<std::int64_t> recordingFilter) override {
    filter = recordingFilter;
    return {{7, 1.5, 2.5, "revenue", std::string("Ann"), 0.75f}};
  }
};

TEST(ConnectSearchAdaptersTest, SemanticSearchPassesTheFilterAndWidensTheScore) {
  auto pipeline = std::make_shared<FakePipeline>();
  RAGPipelineSemanticSearch search(pipeline);
  auto matches = search.search("q", 42, 5);
  EXPECT_EQ(pipeline->filter, 42);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].score, 0.75);
  search.search("q", std::nullopt, 5);
  EXPECT_FALSE(pipeline->filter);

  std::shared_ptr<SemanticSearchPipeline> ready;
  AIServiceSemanticSearch service([&] { return ready; });
  EXPECT_THROW(service.search("q", std::nullopt, 5), AIServiceSemanticSearch::Unavailable);
  ready = pipeline;
  EXPECT_EQ(service.search("q", std::nullopt, 5).size(), 1u);
}

class FakeFrameSearch : public UnavailableFrameSearchService {
 public:
  std::optional<FrameSearchErrorCode> fails;
  asio::awaitable<FrameSearchResponse> search(std::string query, std::int64_t, int) override {
    if (fails) throw FrameSearchError(*fails, "failed");
    FrameSearchResult text;
    text.timeMs = 3000;
    text.endTimeMs = 4500;
    text.reason = {FrameMatchReason::Kind::onScreenText,
                   FrameTextSnippet{{{"Quarterly ", false}, {"revenue", true}, {" report", false}}}};
    FrameSearchResult visual;
    visual.reason = {FrameMatchReason::Kind::visual, std::nullopt};
    co_return FrameSearchResponse{query, {text, visual}, false};
  }
};

class FakeLoader : public FrameThumbnailLoading {
 public:
  bool decodes = true;
  std::optional<cv::Mat> thumbnail(const std::filesystem::path&, std::int64_t) override {
    if (!decodes) return std::nullopt;
    return cv::Mat(300, 400, CV_8UC3, cv::Scalar(1, 2, 3));
  }
};

TEST(ConnectSearchAdaptersTest, VideoProviderMapsResultsErrorsAndFrames) {
  auto frameSearch = std::make_shared<FakeFrameSearch>();
  auto loader = std::make_shared<FakeLoader>();
  FrameSearchVideoProvider provider([&] { return std::static_pointer_cast<FrameSearchServing>(frameSearch); }, loader);
  auto matches = provider.searchVideo(1, "v.mov", "revenue", 10);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].snippet, "Quarterly revenue report");
  EXPECT_EQ(matches[0].videoEndTimeMs, 4500);
  EXPECT_EQ(matches[1].reason, ConnectVideoMatchReason::visual);
  EXPECT_FALSE(matches[1].snippet);

  struct Case {
    FrameSearchErrorCode code;
    const char* message;
  } cases[] = {
      {FrameSearchErrorCode::starting, "Video search is still starting. Try again in a moment."},
      {FrameSearchErrorCode::libraryUnavailable, "Murmory's library isn't available right now."},
      {FrameSearchErrorCode::queryTooShort, "Invalid argument: query is too short for video search"},
      {FrameSearchErrorCode::storageFailed, "Video search couldn't read its index. Try again later."},
  };
  for (const auto& c : cases) {
    frameSearch->fails = c.code;
    try {
      provider.searchVideo(1, "v.mov", "r", 10);
      ADD_FAILURE();
    } catch (const ConnectError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  auto frame = provider.frame("v.mov", 0, 200);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 200);
  EXPECT_EQ(frame->height, 150);
  loader->decodes = false;
  EXPECT_FALSE(provider.frame("v.mov", 0, 200));
}

}  // namespace
}  // namespace murmory::ai
