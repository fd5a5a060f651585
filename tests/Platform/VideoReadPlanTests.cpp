#include "Platform/VideoReadPlan.h"

#include <gtest/gtest.h>

#include <functional>

namespace murmory::platform {
namespace {

// Microseconds of a time in milliseconds.
constexpr std::int64_t ms(std::int64_t milliseconds) { return milliseconds * 1000; }

// A decoder that seeked and then read and decoded pictures up to `decodedUs`, handing over packets
// up to `handedUs`.
std::function<void(VideoReadPosition&)> readTo(std::int64_t decodedUs, std::int64_t handedUs) {
  return [=](VideoReadPosition& p) {
    p.seeked();
    p.handedOver(handedUs);
    p.decoded(decodedUs);
  };
}

// A decoder that seeked to the keyframe at `keyframeUs`, decoded it and read past the picture after it.
std::function<void(VideoReadPosition&)> readPastFrom(std::int64_t keyframeUs) {
  return [=](VideoReadPosition& p) {
    p.seeked();
    p.handedOver(keyframeUs);
    p.readPast(keyframeUs + ms(200));
    p.decoded(keyframeUs);
  };
}

TEST(VideoReadPlanTest, DecodesOnSeeksOnlyWhenThatPaysAndReadsPastToAKeyframeInTheWindow) {
  const auto opened = [](VideoReadPosition&) {};
  const struct {
    const char* name;
    std::function<void(VideoReadPosition&)> before;
    std::int64_t lowUs, highUs;
    std::optional<std::int64_t> keyframeUs;
    bool reorders;
    VideoReadPlan plan;
  } cases[] = {
      {"just opened, the first keyframe answers without a seek", opened, ms(-1000), ms(1000), 0, false,
       {false, 0, true}},
      {"just opened, a window after a later keyframe seeks", opened, ms(4500), ms(5500), ms(4000), false,
       {true, {}, false}},
      {"just opened, a stream that reorders decodes from the start", opened, 0, 0, 0, true, {}},
      {"a window ahead within the keyframe decoded from decodes on", readTo(ms(1000), ms(1200)), ms(1300), ms(1500), 0,
       false, {}},
      {"a keyframe already handed over is decoded on to", readTo(ms(1000), ms(2400)), ms(2200), ms(2600), ms(2000),
       false, {false, ms(2000), false}},
      {"a keyframe not yet handed over between here and the window seeks", readTo(ms(1000), ms(1200)), ms(3800),
       ms(3900), ms(2000), false, {true, {}, false}},
      {"a keyframe in the window close ahead is read past to", readTo(ms(1000), ms(1200)), ms(5500), ms(6500),
       ms(6000), false, {false, ms(6000), true}},
      {"a keyframe in the window far ahead is sought and answers", readTo(ms(1000), ms(1200)), ms(20500), ms(21500),
       ms(21000), false, {true, ms(21000), true}},
      {"a window behind the last picture seeks", readTo(ms(5000), ms(5200)), ms(1000), ms(2000), 0, false,
       {true, {}, false}},
      {"a window behind with its keyframe in it seeks and decodes every picture", readTo(ms(5000), ms(5200)),
       ms(1500), ms(2500), ms(2000), false, {true, {}, false}},
      {"in a stream that reorders a keyframe in the window is sought", readTo(ms(1000), ms(1200)), ms(5500),
       ms(6500), ms(6000), true, {true, {}, false}},
      {"after a seek that decoded nothing a keyframe in the window seeks again",
       [](VideoReadPosition& p) { p.seeked(); }, ms(5500), ms(6500), ms(6000), false, {true, ms(6000), true}},
      {"where the decoder stands is not known: a seek",
       [](VideoReadPosition& p) {
         readTo(ms(1000), ms(1200))(p);
         p.lost();
       },
       ms(1300), ms(1500), 0, false, {true, {}, false}},
      {"after pictures were read past, a picture that is no keyframe seeks", readPastFrom(ms(4000)), ms(5900),
       ms(5900), ms(4000), false, {true, {}, false}},
      {"after pictures were read past, the next keyframe in a window is read past to", readPastFrom(ms(4000)),
       ms(5500), ms(6500), ms(6000), false, {false, ms(6000), true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoReadPosition position;
    c.before(position);
    const auto plan = position.plan(c.lowUs, c.highUs, c.keyframeUs, c.reorders);
    EXPECT_EQ(plan.seek, c.plan.seek);
    EXPECT_EQ(plan.fromKeyframeUs, c.plan.fromKeyframeUs);
    EXPECT_EQ(plan.readPastToKeyframe, c.plan.readPastToKeyframe);
  }
}

TEST(VideoReadPlanTest, ASeekForgetsWhatWasDecodedAndHandedOver) {
  VideoReadPosition position;
  readTo(ms(3000), ms(3400))(position);
  position.lost();
  EXPECT_FALSE(position.isPositioned());
  position.seeked();
  EXPECT_TRUE(position.isPositioned());
  EXPECT_EQ(position.currentUs(), std::nullopt);
  // The keyframe handed over before the seek is not decoded on to.
  position.handedOver(ms(1000));
  position.decoded(ms(1000));
  EXPECT_EQ(position.plan(ms(3200), ms(3300), ms(3000), false), (VideoReadPlan{true, {}, false}));
}

}  // namespace
}  // namespace murmory::platform
