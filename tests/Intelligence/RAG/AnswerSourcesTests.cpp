#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Intelligence/RAG/AnswerSources.h"

namespace murmory::ai {
namespace {

AnswerSource at(std::int64_t recording, double start) {
  return {recording, "Recording " + std::to_string(recording), static_cast<std::int64_t>(start * 10), "Ana", start,
          "said at " + std::to_string(start)};
}

std::vector<std::pair<std::int64_t, double>> moments(const std::vector<AnswerSource>& sources) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const auto& s : sources) out.emplace_back(s.recordingId, s.startTime);
  return out;
}

using Lists = std::vector<std::vector<AnswerSource>>;
using Moments = std::vector<std::pair<std::int64_t, double>>;

TEST(AnswerSourceSelectionTest, SelectsMergedPassagesRecordingByRecording) {
  struct Case {
    const char* what;
    Lists lists;
    int maximum;
    Moments expected;
  };
  const std::vector<Case> cases = {
      {"maximum 0", {{at(1, 10)}}, 0, {}},
      {"every recording first, then second passages",
       {{at(1, 10), at(1, 25), at(1, 100)}, {at(2, 5), at(2, 400)}, {at(3, 50)}},
       5,
       {{1, 10}, {1, 100}, {2, 5}, {2, 400}, {3, 50}}},
      {"30 s apart merges", {{at(1, 0), at(1, 30)}}, 5, {{1, 0}}},
      {"30.5 s apart does not", {{at(1, 0), at(1, 30.5)}}, 5, {{1, 0}, {1, 30.5}}},
      {"out of order comes out in time order", {{at(1, 200), at(1, 10)}}, 5, {{1, 10}, {1, 200}}},
      {"an empty list stops nobody", {{}, {at(2, 1), at(2, 90)}}, 5, {{2, 1}, {2, 90}}},
      {"fewer than asked", {{at(1, 1)}}, 9, {{1, 1}}},
      {"the cut falls inside a pass", {{at(1, 1), at(1, 100)}, {at(2, 1), at(2, 100)}}, 3, {{1, 1}, {1, 100}, {2, 1}}},
      // One recording's two lists never merge with each other.
      {"lists of one recording stay apart", {{at(1, 10)}, {at(1, 12)}}, 5, {{1, 10}, {1, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(moments(AnswerSourceSelection::select(c.lists, c.maximum, 30)), c.expected);
  }
}

TEST(AnswerSourcesTest, HolderReplacesWholeLists) {
  AnswerSources holder;
  EXPECT_TRUE(holder.all().empty());
  const std::vector<AnswerSource> list{at(1, 1), at(2, 2)};
  holder.replace(list);
  EXPECT_EQ(holder.all(), list);
  // A reader never sees a list half replaced.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) holder.replace(i % 2 ? list : std::vector<AnswerSource>{at(3, 3)});
  });
  for (int i = 0; i < 2000; ++i) {
    const auto seen = holder.all();
    EXPECT_TRUE(seen == list || (seen.size() == 1 && seen[0].recordingId == 3));
  }
  writer.join();
  holder.replace({});
  EXPECT_TRUE(holder.all().empty());
}

}  // namespace
}  // namespace murmory::ai
