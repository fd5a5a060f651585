#include "Sonvelt/MovieEditList.h"

#include <gtest/gtest.h>

#include "MediaTestSupport.h"

namespace murmory::sonvelt {
namespace {

MovieTrackEdits track(std::optional<std::vector<MovieEdit>> edits) { return {"vide", 600, 90000, std::move(edits)}; }

TEST(MovieEditListTest, EmptyEditsAndTheSingleEditOffset) {
  // No list: the whole media from its start.
  EXPECT_EQ(track(std::nullopt).singleEditMediaOffset(), std::optional<double>(0.0));
  EXPECT_TRUE(track(std::nullopt).hasMediaEdit());
  // 0.01 s empty, then media from 10 s.
  const auto shifted = track(std::vector<MovieEdit>{{6, -1}, {6000, 900000}});
  EXPECT_NEAR(shifted.emptyEditSeconds(), 0.01, 1e-12);
  EXPECT_NEAR(*shifted.singleEditMediaOffset(), 10.0 - 0.01, 1e-12);
  // Two media edits: no single offset.
  EXPECT_FALSE(track(std::vector<MovieEdit>{{600, 0}, {600, 90000}}).singleEditMediaOffset().has_value());
  // Only empty edits: no media at all.
  EXPECT_FALSE(track(std::vector<MovieEdit>{{600, -1}}).hasMediaEdit());
}

TEST(MovieEditListTest, ReadsTheListsFfmpegWrites) {
  testing::TempFolder folder;
  const auto file = folder.path() / "edited.mov";
  // AAC's priming is hidden by an edit list in a movie whose header is written at the end.
  ASSERT_EQ(testing::run("ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=10 -f lavfi -i sine=d=1 -t 1 "
                         "-c:v libx264 -bf 0 -c:a aac '" + file.string() + "'"),
            0);
  const auto tracks = readMovieEdits(file);
  ASSERT_TRUE(tracks.has_value());
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ((*tracks)[0].handler, "vide");
  EXPECT_EQ((*tracks)[1].handler, "soun");
  ASSERT_TRUE((*tracks)[1].edits.has_value());
  EXPECT_EQ((*tracks)[1].edits->front().mediaTime, 1024);
  EXPECT_EQ((*tracks)[0].emptyEditSeconds(), 0.0);
  EXPECT_FALSE(readMovieEdits(folder.path() / "missing.mov").has_value());
}

}  // namespace
}  // namespace murmory::sonvelt
