#pragma once
// Where a video decoder that reads pictures in order takes up the next time asked for: decoding on
// from where it stands, or seeking to the keyframe at or before the window's end; and whether it
// may read past the pictures before a keyframe without decoding them.
//
// The rule, for a window [low, high] and the keyframe K at or before its end:
// - Decoding forward is the rule; a seek pays only when the window lies behind what was decoded
//   (or the position is unknown), or a keyframe lies between the position and the window (decoding
//   up to it would be wasted).
// - A keyframe already handed to the decoder is decoded on to instead of seeking to it: with frame
//   threads the decoder holds several packets, and a seek would throw away the ones it is working
//   on, that keyframe among them (in a recording of a still window, with a keyframe every other
//   frame, every sample would decode its keyframe twice). The answer is then the first picture
//   from K on, as a seek to K would give.
// - When K itself lies in the window, after the last picture decoded, it is the answer, and the
//   pictures before it are shown by no call: they are read past without being decoded, up to a
//   keyframe no further ahead than readOnToKeyframeUs, instead of a seek. Once pictures were read
//   past, decoding on gives keyframes only, so a later window that needs another picture seeks.
// - Streams that reorder pictures never read past: there a keyframe's index time is not the time it
//   is shown.
// Times are microseconds from the start of the file; keyframe times are index (decoding) times.
//
// A plain value, used by one thread.
#include <cstdint>
#include <optional>

namespace murmory::platform {

struct VideoReadPlan {
  bool seek = false;                           // to the keyframe at or before the window's end
  std::optional<std::int64_t> fromKeyframeUs;  // the answer is the first picture from this keyframe on
  bool readPastToKeyframe = false;             // pictures before that keyframe are handed to no decoder
  bool operator==(const VideoReadPlan&) const = default;
};

class VideoReadPosition {
 public:
  // How far ahead a keyframe may lie for the decoder to read on to it, dropping the pictures in
  // between unseen, rather than seek: reading packets costs little next to the pictures a seek
  // throws away (those in flight in the decoder's threads).
  static constexpr std::int64_t readOnToKeyframeUs = 10'000'000;

  // A seek went to a keyframe: nothing handed to the decoder or decoded since.
  void seeked();
  // Where the demuxer and decoder stand is not known (a failure, a stop, a read to the end): the
  // next request seeks.
  void lost() { positioned_ = false; }
  // A packet (decoding time, when it has one) was read and handed to the decoder, or read past.
  void handedOver(std::optional<std::int64_t> decodingUs);
  void readPast(std::optional<std::int64_t> decodingUs);
  // The file's end was read: the decoder was told to give what it still holds.
  void readToEnd() { atStart_ = false; }
  // The decoder gave the picture shown at `presentationUs`.
  void decoded(std::int64_t presentationUs) { currentUs_ = presentationUs; }

  // The demuxer and decoder continue from the last picture decoded, which is none since a seek.
  bool isPositioned() const { return positioned_; }
  std::optional<std::int64_t> currentUs() const { return currentUs_; }

  // The plan for the window [lowUs, highUs], given the keyframe at or before highUs (none when the
  // index knows none) and whether the stream reorders pictures.
  VideoReadPlan plan(std::int64_t lowUs, std::int64_t highUs, std::optional<std::int64_t> keyframeUs, bool reorders) const;

 private:
  bool positioned_ = true;              // opened: at the start of the file
  bool atStart_ = true;                 // nothing read since the file was opened
  std::optional<std::int64_t> currentUs_;  // the last picture decoded since the last seek
  std::optional<std::int64_t> fedUs_;      // decoding time of the latest packet read since the last seek
  bool readPast_ = false;               // since the last seek: pictures were read past undecoded
};

}  // namespace murmory::platform
