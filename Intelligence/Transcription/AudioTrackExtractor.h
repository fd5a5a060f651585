#pragma once
// Turns a recording's two-track movie into what the recognizers and the speaker attribution work on:
// the microphone and the system audio as 16 kHz mono 16-bit WAV files aligned sample for sample from
// the movie's time zero, the microphone with the call's echo muted, and their levelled mix; or one
// levelled mono file of all tracks for cloud upload. Also the WAV form these files share and their
// levels in 10 ms frames.
//
// The files are meeting audio: each call makes its own "Murmory_*" folder in the user's temporary
// directory, created exclusively and readable by the user alone (0700, files 0600), and nothing is
// followed through a link planted there. Whoever receives the folder removes it with cleanup(); a
// failed call removes its own. sweepStaleFolders() at launch removes what a crash left behind.
//
// All operations block (call them through platform::offload) and keep no state between calls, so one
// extractor may serve several callers at once. Long loops stop with ConcurrencyError(cancelled) when
// their stop token fires, checked once per 64 KiB chunk, and close their files on every way out.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Intelligence/MicrophoneEchoCanceller.h"
#include "Intelligence/MicrophoneEchoJudgement.h"
#include "Intelligence/MeetingRoster/RosterSpeakerAssignment.h"
#include "Platform/Error.h"
#include "Platform/Runtime/AudioAssetReader.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai {

enum class ExtractionErrorCode { insufficientTracks, exportFailed, noAudioTracks, unsupportedFormat };

enum class PCMStreamTimelineErrorCode { invalidPresentationTime, invalidSampleCount, sampleIndexOverflow };

class PCMStreamTimelineError : public platform::TypedError<PCMStreamTimelineErrorCode> {
 public:
  explicit PCMStreamTimelineError(PCMStreamTimelineErrorCode code);
};

// One buffer of 16-bit little-endian mono PCM at the output rate, stamped on the movie's timeline.
struct PCMBuffer {
  platform::MediaTime presentationTime;
  std::vector<std::uint8_t> bytes;
};

// Where a timeline writer takes its buffers from: the asset reader, or a fake in tests.
class PCMBufferSource {
 public:
  virtual ~PCMBufferSource() = default;
  virtual std::optional<PCMBuffer> next(std::stop_token stop) = 0;  // none at the end
  virtual platform::AudioReaderStatus status() const = 0;
  virtual std::string errorDescription() const = 0;  // empty when the reader has none
  virtual void cancel() = 0;
};

// How a reader ended.
struct AudioReaderCompletionState {
  enum class Kind { completed, failed, cancelled, incomplete };
  Kind kind = Kind::incomplete;
  std::string message;  // failed: the reader's error, or "Asset reader failed"
  static AudioReaderCompletionState of(platform::AudioReaderStatus status, const std::string& error);
};

// Placement of PCM buffers on a sample timeline: silence before a late buffer, overlap dropped,
// nothing written ever overwritten.
struct PCMStreamTimeline {
  struct Placement {
    std::int64_t silenceSamples = 0;
    std::int64_t skipSamples = 0;
    std::int64_t keptSamples = 0;
    std::int64_t nextWrittenSamples = 0;
    bool operator==(const Placement&) const = default;
  };
  // The time at the rate, rounded half away from zero; negative times give 0.
  static std::int64_t sampleIndex(platform::MediaTime time, std::int64_t sampleRate);
  static Placement placement(platform::MediaTime bufferStart, std::int64_t sampleCount, std::int64_t writtenSamples,
                             std::int64_t sampleRate);
};

class AudioTrackExtractor {
 public:
  class ExtractionError : public platform::TypedError<ExtractionErrorCode> {
   public:
    using TypedError::TypedError;
    static ExtractionError insufficientTracks(std::int64_t found);
    static ExtractionError exportFailed(const std::string& message);
    static ExtractionError noAudioTracks();
    static ExtractionError unsupportedFormat();
    // The text after "Audio export failed: " for exportFailed.
    const std::string& detail() const { return detail_; }

   private:
    std::string detail_;
  };

  static constexpr double targetSampleRate = 16000;
  static constexpr std::int64_t wavHeaderSize = 44;
  static constexpr std::int64_t mixChunkSize = 65536;
  static constexpr double microphoneMixWeight = 7.0 / 27.0;
  static constexpr double systemMixWeight = 20.0 / 27.0;
  static constexpr std::uint64_t maxWavDataSize = 4294967259ULL;

  struct ExtractedTracks {
    std::filesystem::path microphoneURL;
    std::filesystem::path systemAudioURL;
    std::optional<std::filesystem::path> mixedURL;
    double duration = 0;  // seconds, the movie's audio
    std::filesystem::path tempDirectory;
  };

  struct PreparedTranscriptionAudio {
    std::filesystem::path wavURL;
    std::filesystem::path tempDirectory;
  };

  // The echo gate's verdict on the microphone frames (10 ms each).
  struct EchoAnalysis {
    std::vector<bool> keep;  // per frame from the first; frames past the end are kept
    std::int64_t delayFrames = 0;
    float echoGainDB = 0;
    // The echo's delay at every frame, as it drifts and jumps; empty when the gate did not follow it.
    std::vector<std::int64_t> frameDelays;
    double mutedShare() const;
  };
  // The microphone echo gate: microphone and system frame levels in, none when the remote side is too
  // quiet to judge.
  using EchoGate =
      std::function<std::optional<EchoAnalysis>(const std::vector<float>& microphoneDB, const std::vector<float>& systemDB)>;

  struct TrackRoleMapping {
    platform::AudioAssetTrack microphone;
    platform::AudioAssetTrack system;
    std::string reason;   // "mono_vs_multichannel", "lowest_vs_highest_channel_count", "deterministic_track_order_fallback"
    std::string details;  // for the log
  };

  // The microphone echo gate at its standard tuning.
  static EchoGate microphoneEchoGate();
  // The canceller at the transcription's tuning: its adaptive filter alone. speexdsp's residual
  // suppressor after it also lowered the microphone's noise wherever the call played, and gave a
  // silent user more of the call's words (a speakerphone, a riding gain) than the filter alone.
  static MicrophoneEchoCanceller microphoneEchoCanceller();

  // Without an echo gate nothing is muted or cancelled (as when the gate cannot judge); without a
  // canceller the gate alone mutes the echo. The folders go into `temporaryDirectory` (the user's
  // temporary directory by default).
  explicit AudioTrackExtractor(EchoGate echoGate = microphoneEchoGate(),
                               std::filesystem::path temporaryDirectory = std::filesystem::temp_directory_path(),
                               std::optional<MicrophoneEchoCanceller> echoCanceller = microphoneEchoCanceller());

  // Microphone and system tracks as aligned WAVs, the microphone echo-muted, and their levelled mix,
  // in a new "Murmory_Diarization_<UUID>" folder the caller owns. Throws ExtractionError
  // (noAudioTracks, insufficientTracks, exportFailed), PCMStreamTimelineError, filesystem errors,
  // ConcurrencyError(cancelled); a failure leaves no folder.
  ExtractedTracks extractTracks(const std::filesystem::path& recording, std::stop_token stop = {}) const;
  void cleanup(const ExtractedTracks& tracks) const;

  // Every audio track mixed into one levelled "transcription_ready.wav" (microphone 7/27, system
  // 20/27; other counts evenly) in a new "Murmory_TranscriptionFallback_<UUID>" folder.
  PreparedTranscriptionAudio prepareTranscriptionReadyMonoWav(const std::filesystem::path& recording,
                                                              std::stop_token stop = {}) const;
  void cleanup(const PreparedTranscriptionAudio& prepared) const;

  // Both tracks' levels in 10 ms frames.
  RosterSpeakerAssignment::TrackLevels trackLevels(const ExtractedTracks& tracks, std::stop_token stop = {}) const;

  // Removes the folder, logging the outcome with the label; never throws.
  void cleanupTemporaryDirectory(const std::filesystem::path& folder, std::string_view label) const;

  // Removes the folders of earlier runs in `temporaryDirectory`: only directories (never links) that
  // belong to this user and whose name is exactly "Murmory_Diarization_" or
  // "Murmory_TranscriptionFallback_" followed by an upper-case UUID. Returns how many went.
  static std::size_t sweepStaleFolders(const std::filesystem::path& temporaryDirectory = std::filesystem::temp_directory_path());

  // Role choice over at least two audio tracks.
  static TrackRoleMapping selectTrackRoles(const std::vector<platform::AudioAssetTrack>& tracks);
  static std::map<std::int32_t, float> transcriptionMixVolumes(const std::vector<platform::AudioAssetTrack>& tracks);

  // --- The WAV form: RIFF/WAVE, 44-byte header, PCM from byte 44 to the end of the file. ---
  // The caller keeps every value in its field's range (data size at most maxWavDataSize).
  static std::array<std::uint8_t, 44> createWavHeader(std::uint64_t dataSize, std::uint32_t sampleRate,
                                                      std::uint16_t channels, std::uint16_t bitsPerSample);
  static std::uint64_t fileSize(const std::filesystem::path& file);
  // Exactly min(byteCount, availableBytes) bytes from the descriptor's position; "Unexpected end of WAV
  // PCM data" when the file ends sooner.
  static std::vector<std::uint8_t> readPCMChunk(int fd, std::int64_t byteCount, std::uint64_t availableBytes);
  // RMS level in dBFS (floor -120) of every frame of `frameSamples` samples; the last may be short.
  static std::vector<float> frameLevels(const std::filesystem::path& file, std::int64_t frameSamples = 160,
                                        std::stop_token stop = {});

  // The level in dBFS (floor -120) of every frame of both tracks as a recognizer hears it: the speech
  // band (250 Hz up) in bands, each band less its steady floor, so that a hum, a rumble or a fan
  // adds nothing and speech under them still shows; a band the microphone's steady sound fills is
  // left out of both. The echo gate judges these.
  struct SpeechLevels {
    std::vector<float> microphoneDB, systemDB;
  };
  static SpeechLevels speechLevels(const std::filesystem::path& microphoneWAV, const std::filesystem::path& systemWAV,
                                   std::int64_t frameSamples = 160, std::stop_token stop = {});
  // The microphone's and a processed copy's (its cancelled echo) power in the bands speechLevels
  // uses for the microphone, noise and all, in dBFS (floor -120) a frame: what the copy took out of
  // the microphone. Also band by band (a band a steady sound fills at -120 in both): a quiet user
  // under the echo survives cancelling in the bands their voice fills, where the sum over all bands
  // is still mostly the echo's.
  static constexpr std::size_t speechBandCount = MicrophoneEchoJudgement::bandCount;
  using BandDB = MicrophoneEchoJudgement::BandDB;
  using CopyLevels = MicrophoneEchoJudgement::Levels;

  // --- Steps of an extraction, exposed for the sample-exact checks. ---
  // Writes mic * 7/27 + system * 20/27 (truncated toward zero) as a WAV as long as the longer input.
  static void mixPCMFiles(const std::filesystem::path& micURL, const std::filesystem::path& systemURL,
                          const std::filesystem::path& outputURL, std::stop_token stop = {});
  // Raises the file in place so its peak reaches 0.7 of full scale, by at most +24 dB; never lowers it.
  static void normalizeLevel(const std::filesystem::path& file, std::stop_token stop = {});
  // Takes the call's echo out of the microphone in place: the gate finds the echo's delay and the
  // frames that hold only echo; where the canceller removes the echo (see judgeCancelledEcho), its
  // output replaces what the gate keeps, the user's talk it finds under the echo is kept from it
  // instead of muted, and a noise it leaves where the echo was is kept at the noise's level; the
  // gate's verdict stands everywhere else. A microphone not like the call at the echo's delay, from
  // which the canceller removes none of it, is left as it is; where the canceller removes little of
  // an echo that is there (a path it cannot follow), the gate's verdict stands alone. A second echo
  // path later than the canceller's filter reaches (a second loudspeaker) lengthens the filter.
  void muteEcho(const std::filesystem::path& microphoneWAV, const std::filesystem::path& systemWAV,
                std::stop_token stop = {}) const;
  // Where the microphone's cancelled copy is used, and which frames are kept: MicrophoneEchoJudgement's
  // verdict on the levels of the microphone and its cancelled copy and the gate's.
  using CancelledEcho = MicrophoneEchoJudgement::Verdict;
  static std::optional<CancelledEcho> judgeCancelledEcho(const CopyLevels& levels, const EchoAnalysis& gate);
  // The microphone and its cancelled copy (16 kHz mono WAVs of the same length) merged in place into
  // the microphone: the copy's samples where `echo.cancelled` says, a 10 ms cross-fade at every
  // change, muted where `echo.keep` says with a 10 ms linear fade, or the copy at `echo.noiseGain`
  // there where that is over 0.
  static void applyCancelledEcho(const std::filesystem::path& microphoneWAV, const std::filesystem::path& cancelledWAV,
                                 const CancelledEcho& echo, std::stop_token stop = {});
  // Mutes the analysis's frames in place, with a 10 ms linear fade at every change.
  static void applyEchoMute(const std::filesystem::path& microphoneWAV, const EchoAnalysis& analysis,
                            std::stop_token stop = {});

  // --- Export on the sample timeline. ---
  // Places the source's buffers on the timeline, pads with silence to `timelineDuration` and writes
  // the WAV (0600); returns its data size. A failure removes the file and cancels the source.
  static std::uint64_t writePCMOutput(PCMBufferSource& source, const std::filesystem::path& outputURL,
                                      const std::string& failureDescription, std::int64_t sampleRate,
                                      platform::MediaTime timelineDuration, std::stop_token stop = {});
  static void exportTrackToWav(const platform::AudioAsset& asset, const platform::AudioAssetTrack& track,
                               const std::filesystem::path& outputURL, const std::string& label, double sampleRate,
                               platform::MediaTime timelineDuration, std::stop_token stop = {});
  // The tracks mixed at their volumes; a track missing from the map is silent.
  static void convertAssetToMonoWav(const platform::AudioAsset& asset,
                                    const std::vector<platform::AudioAssetTrack>& audioTracks,
                                    const std::filesystem::path& outputURL, double sampleRate,
                                    platform::MediaTime timelineDuration,
                                    const std::map<std::int32_t, float>& trackVolumes, std::stop_token stop = {});

 private:
  std::filesystem::path makeTemporaryFolder(std::string_view prefix) const;

  // Runs the canceller over the two tracks into `cancelledWAV` (0600, created new), its filter
  // reaching `latestPathSeconds` after the measured delay.
  void cancelInto(const std::filesystem::path& microphoneWAV, const std::filesystem::path& systemWAV,
                  const std::vector<std::int64_t>& frameDelays, double latestPathSeconds, const std::filesystem::path& cancelledWAV,
                  std::stop_token stop) const;

  EchoGate echoGate_;
  std::filesystem::path temporaryDirectory_;
  std::optional<MicrophoneEchoCanceller> echoCanceller_;
};

}  // namespace murmory::ai
