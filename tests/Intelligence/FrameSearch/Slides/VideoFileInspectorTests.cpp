#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;

TEST(VideoFileInspectorTest, OnlyRegularFilesAreLocal) {
  murmory::testing::TempFolder temp;
  std::ofstream(temp / "video.mp4") << "0123456789";
  ::mkfifo((temp / "fifo.mp4").c_str(), 0600);
  fs::create_directory(temp / "folder.mp4");
  fs::create_symlink(temp / "video.mp4", temp / "link.mp4");
  fs::create_symlink(temp / "loop-b.mp4", temp / "loop-a.mp4");
  fs::create_symlink(temp / "loop-a.mp4", temp / "loop-b.mp4");
  const LiveVideoFileInspector inspector;
  using Kind = VideoFileState::Kind;
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {
      {"video.mp4", Kind::local}, {"link.mp4", Kind::local},      {"fifo.mp4", Kind::missing},
      {"folder.mp4", Kind::missing}, {"loop-a.mp4", Kind::missing}, {"absent.mp4", Kind::missing},
  };
  for (const auto& c : cases) EXPECT_EQ(inspector.state(temp / c.name).kind, c.kind) << c.name;
  EXPECT_EQ(inspector.state(temp / "video.mp4").identity.size, 10);
  EXPECT_EQ(inspector.state("/dev/null").kind, Kind::missing);
}

}  // namespace
}  // namespace murmory::ai
