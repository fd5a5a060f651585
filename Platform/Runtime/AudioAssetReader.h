#pragma once
// Reads the audio tracks of a movie or audio file with FFmpeg: which audio tracks it holds (track
// id, channel count), how long its audio runs, and the audio itself as mono float buffers at a
// chosen rate, each stamped with its exact presentation time. Several tracks can be read mixed into
// one at set volumes. This is the one FFmpeg audio decoder of the application; decodeAudioFile
// (AudioFileDecoder.h) reads through it.
//
// The duration is measured from the packets (the largest packet end over the audio tracks), never
// from the header: fragmented movies and files cut by a crash state 0 there. A file cut in the middle
// of a fragment reads up to its last whole packet and counts as completed.
//
// Not thread-safe; one reader per thread. Several readers may read one file at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Runtime/AudioFileDecoder.h"
#include "Platform/TimeUtil.h"

namespace murmory::platform {

struct AudioAssetTrack {
  int index = 0;               // position among the file's audio tracks, from 0
  int streamIndex = 0;         // the container's stream number
  std::int32_t trackID = 0;    // the movie's track id (stream id; stream number + 1 when the container has none)
  std::optional<int> channelCount;  // from the codec parameters; none when they carry no count
  bool operator==(const AudioAssetTrack&) const = default;
};

class AudioAsset {
 public:
  // Opens the file and scans its packets once. Throws AudioFileError (fileUnreadable when it is
  // missing or FFmpeg cannot open it; cancelled when the stop token fires during the scan).
  static AudioAsset open(const std::filesystem::path& file, std::stop_token stop = {});

  const std::filesystem::path& path() const { return path_; }
  const std::vector<AudioAssetTrack>& audioTracks() const { return tracks_; }
  // The largest packet end over the audio tracks; zero when there is no audio packet.
  MediaTime duration() const { return duration_; }

 private:
  std::filesystem::path path_;
  std::vector<AudioAssetTrack> tracks_;
  MediaTime duration_ = MediaTime::zero();
};

enum class AudioReaderStatus { reading, completed, failed, cancelled };

class AudioAssetReader {
 public:
  struct TrackVolume {
    std::int32_t trackID = 0;
    float volume = 1.0f;
  };
  struct Buffer {
    MediaTime presentationTime;  // exact: a rational of the stream's clock and the output rate
    std::vector<float> samples;  // mono, at the reader's rate, finite
  };

  // One track at full volume (tracks.size() == 1), or a mix of several. A mix places every track on
  // the file's sample timeline (gaps silent, overlaps dropped) and adds them at their volumes; its
  // buffers follow each other without gaps from the first track's start. Track ids not in the file
  // are an error of start(). The rate is at least 1.
  AudioAssetReader(const AudioAsset& asset, std::vector<TrackVolume> tracks, int sampleRate);
  ~AudioAssetReader();
  AudioAssetReader(const AudioAssetReader&) = delete;
  AudioAssetReader& operator=(const AudioAssetReader&) = delete;

  // Reads only [start, start + duration) of the file's timeline: the reading seeks to just before
  // `start` instead of decoding from zero, buffers are cut to the range (their times stay the
  // file's), a mix starts at `start`, and the reading completes at the range's end. Call before
  // start(); a range that is not valid or not positive is ignored.
  void setTimeRange(MediaTime start, MediaTime duration);

  // Opens the file and its decoders. False when that fails (status() is then failed, with
  // errorDescription()).
  bool start();
  // The next buffer; none when the reading ended (completed, failed or cancelled: see status()).
  std::optional<Buffer> next(std::stop_token stop = {});
  // Ends the reading: status() becomes cancelled unless it had already ended.
  void cancel();

  AudioReaderStatus status() const;
  const std::string& errorDescription() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace murmory::platform
