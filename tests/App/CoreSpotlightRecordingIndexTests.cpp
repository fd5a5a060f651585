// The application's own store of desktop-search items.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "App/Intents/CoreSpotlightRecordingIndex.h"
#include "Platform/Unicode.h"
#include "support/TempFolder.h"

namespace murmory::app {
namespace {

namespace fs = std::filesystem;

ai::ConnectSpotlightItem item(std::int64_t id, std::string title, int daysAgo, std::optional<std::string> platform) {
  ai::ConnectSpotlightItem i;
  i.id = id;
  i.title = std::move(title);
  i.date = std::chrono::system_clock::now() - std::chrono::hours(24 * daysAgo);
  i.durationSeconds = 1860;
  i.platform = std::move(platform);
  return i;
}

TEST(CoreSpotlightRecordingIndexTest, ItemsPersistPrivatelyAndMatchFoldedTerms) {
  murmory::testing::TempFolder temp;
  auto file = temp / "Murmory" / "SpotlightItems.json";
  {
    CoreSpotlightRecordingIndex index(file);
    index.index({item(1, "Café roadmap review", 2, "zoom"), item(2, "Budget sync", 1, std::nullopt)});
    index.index({item(2, "Budget sync (Q3)", 1, "teams")});
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CoreSpotlightRecordingIndex index(file);
  ASSERT_EQ(index.items().size(), 2u);
  struct Case {
    std::vector<std::string> terms;
    std::vector<std::string> ids;
  };
  std::vector<Case> cases{{{"CAFE"}, {"1"}},
                          {{"roadmap", "zoom"}, {"1"}},
                          {{"budget", "zoom"}, {}},
                          {{"teams"}, {"2"}},
                          {{"meeting"}, {"2", "1"}},
                          {{" "}, {}}};
  for (const auto& c : cases) EXPECT_EQ(index.search(c.terms), c.ids) << c.terms[0];
  auto metas = index.metas({"2", "x", "99"});
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].name, "Budget sync (Q3)");
  EXPECT_NE(metas[0].description.find("31 min · teams"), std::string::npos);
  EXPECT_EQ(CoreSpotlightRecordingIndex::activationLink(2), "murmory://recording/2?t=0");
  index.removeAllRecordings();
  EXPECT_TRUE(CoreSpotlightRecordingIndex(file).items().empty());
}

TEST(CoreSpotlightRecordingIndexTest, ARebuildSwapsInTheFinishedSetAndRepairsBrokenText) {
  murmory::testing::TempFolder temp;
  auto file = temp / "SpotlightItems.json";
  CoreSpotlightRecordingIndex index(file);
  index.index({item(1, "Budget sync", 1, "zoom")});
  std::vector<std::string> foundWhileListing;
  auto library = [&] {
    // The listing takes a while on a large library; searches meanwhile still find the old set.
    foundWhileListing = index.search({"budget"});
    ai::ConnectRecordingSummary a, b;
    a.id = 1;
    a.title = "Budget sync";
    a.date = "2025-03-14T09:30:00Z";
    b.id = 2;
    b.title = "Caf\xC3 review \xFF";  // cut short and stray bytes
    b.date = "2025-03-15T09:30:00Z";
    return std::vector<ai::ConnectRecordingSummary>{a, b};
  };
  EXPECT_TRUE(ai::ConnectSpotlightSync::sync(index, true, library));
  EXPECT_EQ(foundWhileListing, std::vector<std::string>{"1"});
  EXPECT_EQ(index.search({"review"}), std::vector<std::string>{"2"});
  auto stored = CoreSpotlightRecordingIndex(file).items();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, 2);
  EXPECT_TRUE(platform::unicode::isValidUtf8(stored[0].title)) << stored[0].title;
  EXPECT_NE(stored[0].title.find(" review "), std::string::npos);

  // A set that cannot be written leaves the one in use.
  fs::remove(file);
  fs::create_directories(file / "occupied");
  EXPECT_ANY_THROW(index.replaceAllRecordings({item(3, "Standup", 0, std::nullopt)}));
  EXPECT_EQ(index.items().size(), 2u);
  EXPECT_ANY_THROW(index.index({item(3, "Standup", 0, std::nullopt)}));
  EXPECT_EQ(index.search({"standup"}), std::vector<std::string>{});
}

TEST(CoreSpotlightRecordingIndexTest, ADamagedFileStartsEmpty) {
  murmory::testing::TempFolder temp;
  auto file = temp / "SpotlightItems.json";
  std::ofstream(file) << "{\"items\": [";
  CoreSpotlightRecordingIndex index(file);
  EXPECT_TRUE(index.items().empty());
  index.index({item(3, "Standup", 0, std::nullopt)});
  EXPECT_EQ(CoreSpotlightRecordingIndex(file).items().size(), 1u);
}

}  // namespace
}  // namespace murmory::app
