#include "Sonvelt/RecordingFileName.h"

#include <gtest/gtest.h>

#include "Platform/TimeUtil.h"
#include "support/CaseNames.h"

namespace murmory::sonvelt {
namespace {

using ::murmory::testing::PrintTo;

platform::Date date(const char* iso) { return *platform::parseISO8601(iso); }

TEST(RecordingFileNameTest, MakesTheBaseAndTheUtcStampWithHyphensForColons) {
  EXPECT_EQ(RecordingFileName::make("Weekly sync", date("2025-03-04T09:05:07Z")), "Weekly sync_2025-03-04T09-05-07Z");
  EXPECT_EQ(RecordingFileName::make("Late", date("2025-03-04T23:30:00.999-02:00")), "Late_2025-03-05T01-30-00Z");
}

struct DefaultCase {
  const char* name;
  bool isDefault;
};

class CaptureDefaultTest : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(CaptureDefaultTest, RecognisesOnlyNamesEndingWithTheStamp) {
  EXPECT_EQ(RecordingFileName::isCaptureDefault(GetParam().name), GetParam().isDefault) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Names, CaptureDefaultTest,
                         ::testing::Values(DefaultCase{"Weekly sync_2025-03-04T09-05-07Z", true},
                                           DefaultCase{"Recording_2025-03-04T09-05-07Z", true},
                                           DefaultCase{"x_1999-12-31T23-59-59Z", true},
                                           DefaultCase{"Weekly sync_2025-03-04T09-05-07Z.mov", false},
                                           DefaultCase{"Weekly sync_2025-03-04T09:05:07Z", false},
                                           DefaultCase{"Weekly sync 2025-03-04T09-05-07Z", false},
                                           DefaultCase{"_2025-03-04T09-05-07", false}, DefaultCase{"", false},
                                           DefaultCase{"Design review", false}));

}  // namespace
}  // namespace murmory::sonvelt
