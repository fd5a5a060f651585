// Writing, naming, swapping and sweeping slide pictures, including a process killed in the middle
// of a swap.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "Intelligence/FrameSearch/Slides/SlideImageStore.h"
#include "support/FileMode.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code error;
  for (const auto& e : fs::directory_iterator(folder, error)) out.insert(e.path().filename().string());
  return out;
}

using murmory::testing::modeOf;

cv::Mat picture() {
  cv::Mat m(40, 60, CV_8UC3, cv::Scalar(20, 40, 60));
  cv::rectangle(m, {5, 5, 20, 10}, cv::Scalar(250, 250, 250), cv::FILLED);
  return m;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

class SlideImageStoreSwapTest : public ::testing::Test {
 protected:
  murmory::testing::TempFolder temp;
  SlideImageStore store{temp / "Murmory" / "Slides", SlidesConfiguration::standard};

  // A staging folder of recording 7 holding one picture named `name`.
  fs::path staged(const std::string& name) {
    const auto staging = store.makeStagingFolder(7);
    touch(staging / name);
    return staging;
  }
  bool swap(const fs::path& staging, std::function<asio::awaitable<bool>()> commit) {
    bool result = false;
    murmory::testing::runOnMain([&]() -> asio::awaitable<void> {
      auto swapping = store.swapIn(staging, 7, platform::dateFromSecondsSince1970(1000.5), commit);
      result = co_await std::move(swapping);
    });
    return result;
  }
};

TEST_F(SlideImageStoreSwapTest, PicturesArePrivatePngsNamedByTheCaller) {
  const auto staging = store.makeStagingFolder(7);
  EXPECT_EQ(modeOf(staging), 0700u);
  EXPECT_EQ(modeOf(store.rootDirectory), 0700u);
  EXPECT_TRUE(staging.filename().string().starts_with("7.incoming-"));
  const auto name = store.write(picture(), "state-1-2", staging);
  EXPECT_EQ(name, "state-1-2.png");
  EXPECT_EQ(modeOf(staging / name), 0600u);
  EXPECT_THROW(store.write(picture(), "state-1-2", staging), SlideImageStoreError) << "never over a file";
  fs::create_symlink(temp / "elsewhere.png", staging / "link.png");
  EXPECT_THROW(store.write(picture(), "link", staging), SlideImageStoreError) << "never through a link";
  EXPECT_FALSE(fs::exists(temp / "elsewhere.png"));

  EXPECT_EQ(store.rename("state-1-2.png", "slide-3", staging), "slide-3.png");
  EXPECT_EQ(store.rename("slide-3.png", "slide-3", staging), "slide-3.png");
  touch(staging / "bare");
  EXPECT_EQ(store.rename("bare", "slide-4", staging), "slide-4");
  EXPECT_EQ(namesIn(staging), (std::set<std::string>{"slide-3.png", "slide-4", "link.png"}));
  EXPECT_ANY_THROW(store.rename("missing.png", "slide-5", staging));
}

TEST_F(SlideImageStoreSwapTest, SwapKeepsTheNewPicturesOnlyWhenTheCommitStoredThem) {
  struct Case {
    const char* name;
    bool hadLive;
    int commit;  // 1 true, 0 false, -1 throws
    std::set<std::string> live;
    bool liveExists;
  } cases[] = {
      {"new folder, stored", false, 1, {"new.png"}, true},
      {"new folder, recording gone", false, 0, {}, false},
      {"new folder, commit fails", false, -1, {}, false},
      {"replaced, stored", true, 1, {"new.png"}, true},
      {"replaced, recording gone", true, 0, {}, false},
      {"replaced, commit fails", true, -1, {"old.png"}, true},
  };
  for (const auto& c : cases) {
    store.deleteImages(7);
    if (c.hadLive) {
      fs::create_directories(store.folder(7));
      touch(store.folder(7) / "old.png");
    }
    const auto staging = staged("new.png");
    bool result = false;
    auto commit = [&c]() -> asio::awaitable<bool> {
      if (c.commit < 0) throw std::runtime_error("database down");
      co_return c.commit == 1;
    };
    if (c.commit < 0)
      EXPECT_THROW(swap(staging, commit), std::runtime_error) << c.name;
    else
      result = swap(staging, commit);
    EXPECT_EQ(result, c.commit == 1) << c.name;
    EXPECT_EQ(fs::exists(store.folder(7)), c.liveExists) << c.name;
    EXPECT_EQ(namesIn(store.folder(7)), c.live) << c.name;
    // Nothing but the live folder is left: no staging, moved-aside folder or journal.
    auto left = namesIn(store.rootDirectory);
    left.erase("7");
    EXPECT_TRUE(left.empty()) << c.name << ": " << (left.empty() ? "" : *left.begin());
  }
}

TEST_F(SlideImageStoreSwapTest, SweepRemovesOtherRecordingsAndLeftOversButNotForeignNames) {
  fs::create_directories(store.rootDirectory);
  for (const char* name : {"12", "13", "12.incoming-ABC", "7.previous-DEF", "notes", ".DS_Store", "007x"})
    fs::create_directories(store.rootDirectory / name);
  EXPECT_EQ(store.sweepOrphans({12}), 3);
  EXPECT_EQ(namesIn(store.rootDirectory), (std::set<std::string>{"12", "notes", ".DS_Store", "007x"}));
  EXPECT_EQ(SlideImageStore(temp / "none", 0.8).sweepOrphans({}), 0);
  fs::create_directories(store.rootDirectory / "+007");
  EXPECT_EQ(store.sweepOrphans({7, 12}), 0) << "+007 reads as 7";
}

// The swap is run in a child that dies at the given point; then the launch sweep settles what it
// left, with the stored state committed (updatedAt matching) or not.
enum class Death { beforeCommit, afterCommit };

TEST_F(SlideImageStoreSwapTest, AKilledSwapIsSettledByTheSweepToMatchTheRows) {
  for (const bool hadLive : {false, true}) {
    for (const auto death : {Death::beforeCommit, Death::afterCommit}) {
      store.deleteImages(7);
      if (hadLive) {
        fs::create_directories(store.folder(7));
        touch(store.folder(7) / "old.png");
      }
      const auto staging = staged("new.png");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        asio::io_context context;
        asio::co_spawn(context, store.swapIn(staging, 7, platform::dateFromSecondsSince1970(1000.5),
                                             [death]() -> asio::awaitable<bool> {
                                               // The rows are written when the commit returns; dying
                                               // before it returns leaves them as they were.
                                               if (death == Death::beforeCommit) ::_exit(0);
                                               ::_exit(1);
                                               co_return true;
                                             }),
                       asio::detached);
        context.run();
        ::_exit(2);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      const bool committed = death == Death::afterCommit;
      const auto stored = [&](std::int64_t) -> std::optional<platform::Date> {
        if (committed) return platform::dateFromSecondsSince1970(1000.5);
        if (hadLive) return platform::dateFromSecondsSince1970(10);
        return std::nullopt;
      };
      store.sweepOrphans({7}, stored);
      const std::set<std::string> expected =
          committed ? std::set<std::string>{"new.png"} : hadLive ? std::set<std::string>{"old.png"} : std::set<std::string>{};
      EXPECT_EQ(namesIn(store.folder(7)), expected) << hadLive << committed;
      auto left = namesIn(store.rootDirectory);
      left.erase("7");
      EXPECT_TRUE(left.empty()) << hadLive << committed;
    }
  }
}

TEST_F(SlideImageStoreSwapTest, ASwapWhoseStateCannotBeReadIsLeftForALaterSweep) {
  fs::create_directories(store.folder(7));
  touch(store.folder(7) / "old.png");
  const auto staging = staged("new.png");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    asio::io_context context;
    asio::co_spawn(context, store.swapIn(staging, 7, platform::dateFromSecondsSince1970(5),
                                         []() -> asio::awaitable<bool> {
                                           ::_exit(0);
                                           co_return true;
                                         }),
                   asio::detached);
    context.run();
    ::_exit(2);
  }
  ::waitpid(child, nullptr, 0);
  store.sweepOrphans({7}, [](std::int64_t) -> std::optional<platform::Date> { throw std::runtime_error("locked"); });
  EXPECT_EQ(namesIn(store.rootDirectory).size(), 3u) << "live, staging and journal stay";
  store.sweepOrphans({7}, [](std::int64_t) -> std::optional<platform::Date> { return std::nullopt; });
  EXPECT_EQ(namesIn(store.folder(7)), (std::set<std::string>{"old.png"}));
  EXPECT_EQ(namesIn(store.rootDirectory), (std::set<std::string>{"7"}));
}

}  // namespace
}  // namespace murmory::ai
