#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "Intelligence/MicrophoneEchoGate.h"
#include "Intelligence/FourierTransform.h"
#include "Intelligence/MicrophoneEchoJudgement.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <thread>

#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/AudioFileDecoder.h"
#include "Platform/FileUtil.h"

namespace murmory::ai {
namespace fs = std::filesystem;
using platform::AudioAssetTrack;
using platform::AudioReaderStatus;
using platform::MediaTime;
using platform::pub;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("AudioTrackExtractor");
  return logger;
}

constexpr const char* diarizationPrefix = "Murmory_Diarization_";
constexpr const char* fallbackPrefix = "Murmory_TranscriptionFallback_";
constexpr double targetPeak = 22936.9;
constexpr double largestGain = 15.848931924611133;
constexpr std::int64_t frameBytes = 320;
constexpr std::int64_t muteChunkBytes = 65280;

using ExtractionError = AudioTrackExtractor::ExtractionError;

[[noreturn]] void throwErrno(const std::string& what, const fs::path& file, int error = errno) {
  throw fs::filesystem_error(what, file, std::error_code(error, std::system_category()));
}

void checkCancelled(const std::stop_token& stop) {
  if (stop.stop_requested())
    throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The task was cancelled.");
}

// An open file descriptor, closed on every way out (a failing close is ignored).
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Never follows a link planted in place of one of our files.
int openOrThrow(const fs::path& file, int flags) {
  const int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throwErrno("open", file);
  return fd;
}

void seekOrThrow(int fd, std::int64_t offset, const fs::path& file) {
  if (::lseek(fd, offset, SEEK_SET) < 0) throwErrno("seek", file);
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size, const fs::path& file) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write", file);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

inline std::int16_t sampleAt(const std::vector<std::uint8_t>& bytes, std::size_t p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[p] | (bytes[p + 1] << 8)));
}

inline void storeSample(std::vector<std::uint8_t>& bytes, std::size_t p, std::int64_t value) {
  const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp<std::int64_t>(value, -32768, 32767)));
  bytes[p] = static_cast<std::uint8_t>(s & 0xff);
  bytes[p + 1] = static_cast<std::uint8_t>(s >> 8);
}

// Rounded to nearest with halves away from zero, clamped to 16 bits.
inline std::int64_t roundedScaled(double gain, std::int16_t sample) {
  return static_cast<std::int64_t>(std::round(gain * sample));
}

bool isUpperUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::string channelsText(const std::optional<int>& c) { return c ? std::to_string(*c) : "unknown"; }

std::string candidateText(const AudioAssetTrack& t) {
  return "idx=" + std::to_string(t.index) + ",trackID=" + std::to_string(t.trackID) + ",channels=" + channelsText(t.channelCount);
}

// The asset reader as a source of 16-bit buffers.
class AssetPCMSource : public PCMBufferSource {
 public:
  AssetPCMSource(const platform::AudioAsset& asset, std::vector<platform::AudioAssetReader::TrackVolume> tracks,
                 int rate)
      : reader_(asset, std::move(tracks), rate) {}
  bool start() { return reader_.start(); }
  std::optional<PCMBuffer> next(std::stop_token stop) override {
    auto b = reader_.next(stop);
    if (!b) return std::nullopt;
    PCMBuffer out;
    out.presentationTime = b->presentationTime;
    out.bytes.resize(b->samples.size() * 2);
    for (std::size_t i = 0; i < b->samples.size(); ++i)
      storeSample(out.bytes, 2 * i, platform::pcm16Sample(b->samples[i]));
    return out;
  }
  AudioReaderStatus status() const override { return reader_.status(); }
  std::string errorDescription() const override { return reader_.errorDescription(); }
  void cancel() override { reader_.cancel(); }

 private:
  platform::AudioAssetReader reader_;
};

void runExport(AssetPCMSource& source, const fs::path& outputURL, const std::string& failureDescription,
               double sampleRate, MediaTime duration, const std::string& noOutputMessage,
               const std::string& startFailedMessage, const std::stop_token& stop) {
  if (stop.stop_requested()) {
    source.cancel();
    checkCancelled(stop);
  }
  if (!source.start()) {
    const auto state = AudioReaderCompletionState::of(source.status(), source.errorDescription());
    source.cancel();
    if (state.kind == AudioReaderCompletionState::Kind::cancelled) checkCancelled(std::stop_token{});
    const std::string description = source.errorDescription();
    throw ExtractionError::exportFailed(description.empty() ? startFailedMessage : description);
  }
  (void)noOutputMessage;
  if (!std::isfinite(sampleRate)) throw PCMStreamTimelineError(PCMStreamTimelineErrorCode::invalidSampleCount);
  AudioTrackExtractor::writePCMOutput(source, outputURL, failureDescription, static_cast<std::int64_t>(sampleRate),
                                      duration, stop);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Errors

PCMStreamTimelineError::PCMStreamTimelineError(PCMStreamTimelineErrorCode code)
    : TypedError(code, code == PCMStreamTimelineErrorCode::invalidPresentationTime
                           ? "PCM sample buffer has an invalid presentation timestamp."
                       : code == PCMStreamTimelineErrorCode::invalidSampleCount
                           ? "PCM sample buffer has an invalid sample count."
                           : "PCM timeline exceeds the supported sample range.") {}

ExtractionError ExtractionError::insufficientTracks(std::int64_t found) {
  return ExtractionError(ExtractionErrorCode::insufficientTracks, "Expected 2 audio tracks, found " + std::to_string(found));
}
ExtractionError ExtractionError::exportFailed(const std::string& message) {
  ExtractionError e(ExtractionErrorCode::exportFailed, "Audio export failed: " + message);
  e.detail_ = message;
  return e;
}
ExtractionError ExtractionError::noAudioTracks() {
  return ExtractionError(ExtractionErrorCode::noAudioTracks, "No audio tracks found in recording");
}
ExtractionError ExtractionError::unsupportedFormat() {
  return ExtractionError(ExtractionErrorCode::unsupportedFormat, "Unsupported audio format");
}

AudioReaderCompletionState AudioReaderCompletionState::of(AudioReaderStatus status, const std::string& error) {
  switch (status) {
    case AudioReaderStatus::completed: return {Kind::completed, {}};
    case AudioReaderStatus::failed: return {Kind::failed, error.empty() ? "Asset reader failed" : error};
    case AudioReaderStatus::cancelled: return {Kind::cancelled, {}};
    case AudioReaderStatus::reading: break;
  }
  return {Kind::incomplete, {}};
}

double AudioTrackExtractor::EchoAnalysis::mutedShare() const {
  if (keep.empty()) return 0;
  const auto muted = std::count(keep.begin(), keep.end(), false);
  return static_cast<double>(muted) / static_cast<double>(keep.size());
}

// ---------------------------------------------------------------------------------------------------
// Sample timeline

std::int64_t PCMStreamTimeline::sampleIndex(MediaTime time, std::int64_t sampleRate) {
  if (!time.isValid() || sampleRate < 1 || sampleRate > std::numeric_limits<std::int32_t>::max())
    throw PCMStreamTimelineError(PCMStreamTimelineErrorCode::invalidPresentationTime);
  // value * rate / timescale, rounded half away from zero, in 128 bits.
  const __int128 scaled = static_cast<__int128>(time.value) * sampleRate;
  const __int128 ts = time.timescale;
  __int128 q = scaled / ts;
  const __int128 r = scaled % ts;
  if (r != 0 && 2 * (r < 0 ? -r : r) >= ts) q += scaled < 0 ? -1 : 1;
  if (q > std::numeric_limits<std::int64_t>::max())
    throw PCMStreamTimelineError(PCMStreamTimelineErrorCode::invalidPresentationTime);
  return q < 0 ? 0 : static_cast<std::int64_t>(q);
}

PCMStreamTimeline::Placement PCMStreamTimeline::placement(MediaTime bufferStart, std::int64_t sampleCount,
                                                          std::int64_t writtenSamples, std::int64_t sampleRate) {
  if (writtenSamples < 0 || sampleRate < 1 || sampleCount < 0)
    throw PCMStreamTimelineError(PCMStreamTimelineErrorCode::invalidSampleCount);
  const std::int64_t start = sampleIndex(bufferStart, sampleRate);
  Placement p;
  p.skipSamples = start >= writtenSamples ? 0 : std::min(writtenSamples - start, sampleCount);
  p.keptSamples = sampleCount - p.skipSamples;
  p.silenceSamples = start > writtenSamples ? start - writtenSamples : 0;
  std::int64_t next = 0;
  if (__builtin_add_overflow(writtenSamples, p.silenceSamples, &next) ||
      __builtin_add_overflow(next, p.keptSamples, &next))
    throw PCMStreamTimelineError(PCMStreamTimelineErrorCode::sampleIndexOverflow);
  p.nextWrittenSamples = next;
  return p;
}

// ---------------------------------------------------------------------------------------------------
// WAV form

std::array<std::uint8_t, 44> AudioTrackExtractor::createWavHeader(std::uint64_t dataSize, std::uint32_t sampleRate,
                                                                  std::uint16_t channels, std::uint16_t bitsPerSample) {
  std::array<std::uint8_t, 44> h{};
  auto put32 = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
  };
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    h[at] = static_cast<std::uint8_t>(v & 0xff);
    h[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
  };
  auto tag = [&](std::size_t at, const char* t) { std::memcpy(h.data() + at, t, 4); };
  const std::uint64_t bytesPerSample = bitsPerSample / 8u;
  tag(0, "RIFF");
  put32(4, dataSize + 36);
  tag(8, "WAVE");
  tag(12, "fmt ");
  put32(16, 16);
  put16(20, 1);
  put16(22, channels);
  put32(24, sampleRate);
  put32(28, static_cast<std::uint64_t>(sampleRate) * channels * bytesPerSample);
  put16(32, static_cast<std::uint32_t>(channels * bytesPerSample));
  put16(34, bitsPerSample);
  tag(36, "data");
  put32(40, dataSize);
  return h;
}

std::uint64_t AudioTrackExtractor::fileSize(const fs::path& file) { return fs::file_size(file); }

std::vector<std::uint8_t> AudioTrackExtractor::readPCMChunk(int fd, std::int64_t byteCount, std::uint64_t availableBytes) {
  const std::int64_t wanted =
      byteCount < 0 ? 0 : static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(byteCount), availableBytes));
  std::vector<std::uint8_t> result;
  if (wanted < 1) return result;
  result.resize(static_cast<std::size_t>(wanted));
  std::size_t held = 0;
  while (held < result.size()) {
    const ssize_t n = ::read(fd, result.data() + held, result.size() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "read");
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
  }
  if (held != result.size()) throw ExtractionError::exportFailed("Unexpected end of WAV PCM data");
  return result;
}

std::vector<float> AudioTrackExtractor::frameLevels(const fs::path& file, std::int64_t frameSamples, std::stop_token stop) {
  const std::uint64_t size = fileSize(file);
  std::vector<float> levels;
  if (size < 45) return levels;
  const std::int64_t fb = 2 * std::max<std::int64_t>(1, frameSamples);
  const std::int64_t chunkBytes = std::max(fb, (65536 / fb) * fb);
  File f(openOrThrow(file, O_RDONLY));
  seekOrThrow(f.get(), wavHeaderSize, file);
  const std::uint64_t dataBytes = (size & ~std::uint64_t{1}) - wavHeaderSize;
  levels.reserve(dataBytes / static_cast<std::uint64_t>(fb) + 1);
  std::uint64_t position = 0;
  while (position < dataBytes) {
    checkCancelled(stop);
    const auto chunk = readPCMChunk(f.get(), chunkBytes, dataBytes - position);
    for (std::size_t start = 0; start < chunk.size(); start += static_cast<std::size_t>(fb)) {
      const std::size_t end = std::min(start + static_cast<std::size_t>(fb), chunk.size());
      double sum = 0;
      std::size_t count = 0;
      for (std::size_t p = start; p + 1 < end; p += 2) {
        const double s = sampleAt(chunk, p) / 32767.0;
        sum += s * s;
        ++count;
      }
      double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, count)));
      if (rms <= 0.000001) rms = 0.000001;
      levels.push_back(static_cast<float>(20.0 * std::log10(rms)));
    }
    position += chunk.size();
  }
  return levels;
}

namespace {

constexpr std::size_t speechWindow = 256;  // 16 ms at 16 kHz, centred on each frame
// Band edges (Hz) of the speech band; the floor of each band is the level its quietest tenth of
// frames stay under, and a frame keeps of a band only what rises 3 dB over that floor. The bands
// are narrow at the bottom, where a hum's harmonics lie, so that a hum fills few of them.
constexpr std::array<double, 9> speechBandEdges{250, 400, 630, 1000, 1600, 2500, 4000, 6300, 8000};
constexpr double speechFloorQuantile = 0.1;
constexpr double speechFloorMarginDB = 3;
constexpr std::size_t speechBands = speechBandEdges.size() - 1;
// dB over the quietest band's floor density beyond which a band is taken for a steady sound's, and
// how far the band's loud frames (its top quarter) must rise over its floor for it to be kept.
constexpr double steadyBandMarginDB = 20;
constexpr double steadyBandLiftQuantile = 0.75;
constexpr double steadyBandLiftDB = 6;

// Every frame's power (dB) in each speech band.
std::vector<std::array<float, speechBands>> bandLevels(const fs::path& file, std::size_t step, std::stop_token stop) {
  const std::uint64_t size = AudioTrackExtractor::fileSize(file);
  std::vector<std::array<float, speechBands>> levels;
  if (size < 45) return levels;
  constexpr std::int64_t wavHeaderSize = AudioTrackExtractor::wavHeaderSize;
  constexpr double targetSampleRate = AudioTrackExtractor::targetSampleRate;
  const std::uint64_t dataBytes = (size & ~std::uint64_t{1}) - wavHeaderSize;
  const std::size_t total = static_cast<std::size_t>(dataBytes / 2);
  const std::size_t frames = (total + step - 1) / step;
  constexpr std::size_t bands = speechBands;
  std::array<std::pair<std::size_t, std::size_t>, bands> bins{};
  for (std::size_t b = 0; b < bands; ++b) {
    const auto binOf = [](double hz) { return static_cast<std::size_t>(std::ceil(hz / (targetSampleRate / speechWindow))); };
    bins[b] = {binOf(speechBandEdges[b]), std::min(speechWindow / 2, binOf(speechBandEdges[b + 1]))};
  }
  std::vector<double> window(speechWindow);
  double windowPower = 0;
  for (std::size_t i = 0; i < speechWindow; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (static_cast<double>(i) + 0.5) / speechWindow);
    windowPower += window[i] * window[i];
  }
  // Mean square of the samples from the one-sided spectrum of the windowed frame.
  const double scale = 2.0 / (static_cast<double>(speechWindow) * windowPower * 32767.0 * 32767.0);

  levels.resize(frames);
  static const auto twiddles = fourierTwiddles(speechWindow);
  std::vector<std::complex<double>> spectrum(speechWindow);
  std::vector<float> pending;  // samples from `pendingStart` on
  std::size_t pendingStart = 0, next = 0;
  const auto lead = static_cast<std::ptrdiff_t>(speechWindow / 2) - static_cast<std::ptrdiff_t>(step / 2);
  const auto analyse = [&](bool atEnd) {
    for (; next < frames; ++next) {
      const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(next * step) - lead;
      const auto last = first + static_cast<std::ptrdiff_t>(speechWindow);
      if (!atEnd && last > static_cast<std::ptrdiff_t>(pendingStart + pending.size())) break;
      for (std::size_t i = 0; i < speechWindow; ++i) {
        const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(pendingStart);
        const double x = at >= 0 && at < static_cast<std::ptrdiff_t>(pending.size()) ? pending[static_cast<std::size_t>(at)] : 0.0;
        spectrum[i] = {x * window[i], 0};
      }
      fourierTransform(spectrum, twiddles);
      for (std::size_t b = 0; b < bands; ++b) {
        double power = 0;
        for (std::size_t k = bins[b].first; k < bins[b].second; ++k) power += std::norm(spectrum[k]);
        levels[next][b] = static_cast<float>(10 * std::log10(power * scale + 1e-12));
      }
    }
    // Samples no later frame's window reaches are let go.
    const std::ptrdiff_t keepFrom = static_cast<std::ptrdiff_t>(next * step) - lead;
    if (keepFrom > static_cast<std::ptrdiff_t>(pendingStart)) {
      const auto drop = std::min(pending.size(), static_cast<std::size_t>(keepFrom) - pendingStart);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(drop));
      pendingStart += drop;
    }
  };

  File f(openOrThrow(file, O_RDONLY));
  seekOrThrow(f.get(), wavHeaderSize, file);
  std::uint64_t position = 0;
  while (position < dataBytes) {
    checkCancelled(stop);
    const auto chunk = AudioTrackExtractor::readPCMChunk(f.get(), 65536, dataBytes - position);
    for (std::size_t p = 0; p + 1 < chunk.size(); p += 2) pending.push_back(static_cast<float>(sampleAt(chunk, p)));
    position += chunk.size();
    analyse(false);
  }
  analyse(true);
  return levels;
}

// The level (dB) a share q of each band's frames stay at or under.
std::array<double, speechBands> bandQuantiles(const std::vector<std::array<float, speechBands>>& levels, double q) {
  std::array<double, speechBands> out{};
  out.fill(-120);
  if (levels.empty()) return out;
  std::vector<float> column(levels.size());
  for (std::size_t b = 0; b < speechBands; ++b) {
    for (std::size_t i = 0; i < levels.size(); ++i) column[i] = levels[i][b];
    out[b] = MicrophoneEchoJudgement::quantile(column, q);
  }
  return out;
}

// A band's steady floor, a little raised, as power.
std::array<double, speechBands> floorsOf(const std::vector<std::array<float, speechBands>>& levels) {
  auto floors = bandQuantiles(levels, speechFloorQuantile);
  for (double& f : floors) f = std::pow(10.0, (f + speechFloorMarginDB) / 10);
  return floors;
}

// Each frame's power over the floor in the bands used, in dB (floor -120).
std::vector<float> levelsAbove(const std::vector<std::array<float, speechBands>>& levels, const std::array<double, speechBands>& floors,
                               const std::array<bool, speechBands>& used) {
  std::vector<float> out;
  out.reserve(levels.size());
  for (const auto& frame : levels) {
    double above = 0;
    for (std::size_t b = 0; b < speechBands; ++b)
      if (used[b]) above += std::max(0.0, std::pow(10.0, frame[b] / 10) - floors[b]);
    out.push_back(static_cast<float>(std::max(-120.0, 10 * std::log10(above + 1e-30))));
  }
  return out;
}

// The bands a steady sound fills, left out of every track judged beside the microphone.
std::array<bool, speechBands> bandsUsed(const std::vector<std::array<float, speechBands>>& mic, const std::array<double, speechBands>& micFloors) {
  // A band whose floor stands far over the quietest band's, for its width, holds a steady sound (a
  // hum's harmonics). When nothing the call or the user says lifts it much over that sound, what the
  // call puts there is lost under it: the band is left out of both tracks alike, so the echo keeps
  // one gain across the bands used, and what is left of the echo over the hum there is not taken
  // for the user. A band the echo or the user does rise in is kept.
  const auto lows = bandQuantiles(mic, speechFloorQuantile), highs = bandQuantiles(mic, steadyBandLiftQuantile);
  std::array<double, speechBands> density{};
  double quietest = std::numeric_limits<double>::infinity();
  for (std::size_t b = 0; b < speechBands; ++b) {
    density[b] = 10 * std::log10(micFloors[b] / (speechBandEdges[b + 1] - speechBandEdges[b]) + 1e-30);
    quietest = std::min(quietest, density[b]);
  }
  std::array<bool, speechBands> used{};
  for (std::size_t b = 0; b < speechBands; ++b)
    used[b] = !(density[b] > quietest + steadyBandMarginDB && highs[b] < lows[b] + steadyBandLiftDB);
  return used;
}

using BandLevels = std::vector<std::array<float, speechBands>>;

AudioTrackExtractor::SpeechLevels speechLevelsOf(const BandLevels& mic, const BandLevels& system) {
  const auto micFloors = floorsOf(mic), systemFloors = floorsOf(system);
  const auto used = bandsUsed(mic, micFloors);
  return {levelsAbove(mic, micFloors, used), levelsAbove(system, systemFloors, used)};
}

// Both with their noise: taken over the floor, a copy a fraction of a dB apart from the microphone
// in its noise read as tens of dB removed, and a microphone that hears none of the call as one the
// canceller worked on.
AudioTrackExtractor::CopyLevels copyLevelsOf(const BandLevels& mic, const BandLevels& copy) {
  static_assert(speechBands == AudioTrackExtractor::speechBandCount);
  const auto used = bandsUsed(mic, floorsOf(mic));
  const std::array<double, speechBands> none{};
  const auto usedOnly = [&](const BandLevels& levels) {
    std::vector<AudioTrackExtractor::BandDB> out(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i)
      for (std::size_t b = 0; b < speechBands; ++b) out[i][b] = used[b] ? levels[i][b] : -120.0f;
    return out;
  };
  return {levelsAbove(mic, none, used), levelsAbove(copy, none, used), usedOnly(mic), usedOnly(copy), 0.0, {}};
}

}  // namespace

AudioTrackExtractor::SpeechLevels AudioTrackExtractor::speechLevels(const fs::path& microphoneWAV, const fs::path& systemWAV,
                                                                    std::int64_t frameSamples, std::stop_token stop) {
  const auto step = static_cast<std::size_t>(std::max<std::int64_t>(1, frameSamples));
  return speechLevelsOf(bandLevels(microphoneWAV, step, stop), bandLevels(systemWAV, step, stop));
}

// ---------------------------------------------------------------------------------------------------
// Mixing and levelling

void AudioTrackExtractor::mixPCMFiles(const fs::path& micURL, const fs::path& systemURL, const fs::path& outputURL,
                                      std::stop_token stop) {
  const std::uint64_t micSize = fileSize(micURL);
  const std::uint64_t systemSize = fileSize(systemURL);
  if (micSize <= 44 || systemSize <= 44) throw ExtractionError::exportFailed("WAV files too small to mix");
  if (micSize % 2 != 0 || systemSize % 2 != 0) throw ExtractionError::exportFailed("WAV PCM data is not 16-bit aligned");
  const std::uint64_t micData = micSize - 44;
  const std::uint64_t systemData = systemSize - 44;
  const std::uint64_t mixedData = std::max(micData, systemData);
  if (mixedData > maxWavDataSize) throw ExtractionError::exportFailed("Mixed WAV exceeds the PCM WAV size limit");

  const int outFd = ::open(outputURL.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (outFd < 0) throw ExtractionError::exportFailed("Could not create mixed WAV");
  File out(outFd);
  try {
    File mic(openOrThrow(micURL, O_RDONLY));
    File system(openOrThrow(systemURL, O_RDONLY));
    seekOrThrow(mic.get(), 44, micURL);
    seekOrThrow(system.get(), 44, systemURL);
    const auto header = createWavHeader(mixedData, 16000, 1, 16);
    writeAll(out.get(), header.data(), header.size(), outputURL);
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> mixed;
    while (offset < mixedData) {
      checkCancelled(stop);
      const std::uint64_t chunk = std::min<std::uint64_t>(mixedData - offset, mixChunkSize) & ~std::uint64_t{1};
      if (chunk == 0) break;
      const auto a = readPCMChunk(mic.get(), static_cast<std::int64_t>(chunk), offset < micData ? micData - offset : 0);
      const auto b = readPCMChunk(system.get(), static_cast<std::int64_t>(chunk), offset < systemData ? systemData - offset : 0);
      mixed.assign(chunk, 0);
      for (std::size_t p = 0; p + 1 < chunk; p += 2) {
        const double m = p + 1 < a.size() ? sampleAt(a, p) : 0;
        const double s = p + 1 < b.size() ? sampleAt(b, p) : 0;
        const double v = m * microphoneMixWeight + s * systemMixWeight;
        storeSample(mixed, p, static_cast<std::int64_t>(std::trunc(v)));
      }
      writeAll(out.get(), mixed.data(), mixed.size(), outputURL);
      offset += chunk;
    }
    out.close();
    const std::uint64_t written = fileSize(outputURL);
    log().debug("[AudioTrackExtractor] native mixed audio created: {} bytes, samples={}", written, mixedData / 2);
    log().info("Mixed audio created: {} bytes, {} samples", written, mixedData / 2);
  } catch (...) {
    // A half-written mix is no mix.
    out.close();
    std::error_code ec;
    fs::remove(outputURL, ec);
    throw;
  }
}

void AudioTrackExtractor::normalizeLevel(const fs::path& file, std::stop_token stop) {
  const std::uint64_t size = fileSize(file);
  if (size <= 44) return;
  File f(openOrThrow(file, O_RDWR));
  seekOrThrow(f.get(), 44, file);
  const std::uint64_t dataBytes = (size & ~std::uint64_t{1}) - 44;
  std::int64_t peak = 0;
  std::uint64_t offset = 0;
  while (offset < dataBytes) {
    checkCancelled(stop);
    const auto chunk = readPCMChunk(f.get(), mixChunkSize, dataBytes - offset);
    for (std::size_t p = 0; p + 1 < chunk.size(); p += 2) peak = std::max<std::int64_t>(peak, std::abs(std::int64_t{sampleAt(chunk, p)}));
    offset += chunk.size();
  }
  double gain = 1;
  if (peak >= 1) gain = std::clamp(targetPeak / static_cast<double>(peak), 1.0, largestGain);
  const double gainDB = 20.0 * std::log10(gain);
  log().debug("[AudioTrackExtractor] transcription level: peak={}, gain={}dB", peak, pub(fmt::format("{:.1f}", gainDB)));
  if (gain <= 1) return;
  offset = 0;
  while (offset < dataBytes) {
    checkCancelled(stop);
    seekOrThrow(f.get(), static_cast<std::int64_t>(44 + offset), file);
    auto chunk = readPCMChunk(f.get(), mixChunkSize, dataBytes - offset);
    for (std::size_t p = 0; p + 1 < chunk.size(); p += 2) storeSample(chunk, p, roundedScaled(gain, sampleAt(chunk, p)));
    seekOrThrow(f.get(), static_cast<std::int64_t>(44 + offset), file);
    writeAll(f.get(), chunk.data(), chunk.size(), file);
    offset += chunk.size();
  }
  log().info("Raised transcription audio by {} dB", pub(fmt::format("{:.1f}", gainDB)));
}

// ---------------------------------------------------------------------------------------------------
// Echo muting and levels

namespace {

// A WAV's PCM mapped read-only: the canceller reads both whole tracks of an hour-long call without
// copying them.
class MappedPCM {
 public:
  explicit MappedPCM(const fs::path& file) {
    File f(openOrThrow(file, O_RDONLY));
    struct stat info {};
    if (::fstat(f.get(), &info) != 0) throwErrno("stat", file);
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ <= static_cast<std::size_t>(AudioTrackExtractor::wavHeaderSize) + 1) return;
    void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, f.get(), 0);
    if (address == MAP_FAILED) throwErrno("mmap", file);
    address_ = address;
  }
  MappedPCM(const MappedPCM&) = delete;
  MappedPCM& operator=(const MappedPCM&) = delete;
  ~MappedPCM() {
    if (address_) ::munmap(address_, size_);
  }
  // The samples after the 44-byte header; the header's offset keeps them 2-byte aligned.
  std::span<const std::int16_t> samples() const {
    if (!address_) return {};
    return {reinterpret_cast<const std::int16_t*>(static_cast<const std::uint8_t*>(address_) + AudioTrackExtractor::wavHeaderSize),
            (size_ - AudioTrackExtractor::wavHeaderSize) / 2};
  }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::optional<AudioTrackExtractor::CancelledEcho> AudioTrackExtractor::judgeCancelledEcho(const CopyLevels& levels,
                                                                                         const EchoAnalysis& gate) {
  return MicrophoneEchoJudgement::judge(levels, gate.keep);
}

void AudioTrackExtractor::cancelInto(const fs::path& microphoneWAV, const fs::path& systemWAV, const std::vector<std::int64_t>& frameDelays,
                                     double latestPathSeconds, const fs::path& cancelledWAV, std::stop_token stop) const {
  const MappedPCM mic(microphoneWAV), system(systemWAV);
  const int fd = ::open(cancelledWAV.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throwErrno("open", cancelledWAV);
  File out(fd);
  const auto header = createWavHeader(mic.samples().size() * 2, 16000, 1, 16);
  writeAll(out.get(), header.data(), header.size(), cancelledWAV);
  std::vector<std::uint8_t> bytes;
  echoCanceller_->cancel(
      mic.samples(), system.samples(), frameDelays,
      [&](std::span<const std::int16_t> block) {
        bytes.resize(block.size() * 2);
        for (std::size_t i = 0; i < block.size(); ++i) storeSample(bytes, 2 * i, block[i]);
        writeAll(out.get(), bytes.data(), bytes.size(), cancelledWAV);
      },
      stop, latestPathSeconds);
}

void AudioTrackExtractor::muteEcho(const fs::path& microphoneWAV, const fs::path& systemWAV, std::stop_token stop) const {
  // The microphone's bands are read once, for the gate and for what the canceller took out.
  const auto micBands = bandLevels(microphoneWAV, 160, stop);
  const auto [micDB, systemDB] = speechLevelsOf(micBands, bandLevels(systemWAV, 160, stop));
  const std::optional<EchoAnalysis> analysis = echoGate_ ? echoGate_(micDB, systemDB) : std::nullopt;
  if (!analysis) {
    log().debug("[AudioTrackExtractor] echo gate: remote side too quiet, mic left as is");
    return;
  }
  const std::string gainText = fmt::format("{:.1f}", analysis->echoGainDB);
  const std::string shareText = fmt::format("{:.2f}", analysis->mutedShare());
  log().info("Echo gate: delay {} frames, echo {} dB, muted {} of the mic", analysis->delayFrames, pub(gainText), pub(shareText));
  log().debug("[AudioTrackExtractor] echo gate: delayFrames={}, echoGain={}dB, muted={}", analysis->delayFrames,
              pub(gainText), pub(shareText));
  // Nothing taken for echo: nothing to cancel either.
  if (!echoCanceller_ || analysis->frameDelays.empty() || !(analysis->mutedShare() > 0)) {
    applyEchoMute(microphoneWAV, *analysis, stop);
    return;
  }
  const fs::path cancelledWAV = microphoneWAV.parent_path() / "microphone_cancelled.wav";
  std::error_code ignored;
  fs::remove(cancelledWAV, ignored);
  std::optional<CancelledEcho> echo;
  try {
    MicrophoneEchoCanceller::Likeness likeness;
    {
      const MappedPCM mic(microphoneWAV), system(systemWAV);
      likeness = echoCanceller_->echoLikeness(mic.samples(), system.samples(), analysis->frameDelays, stop);
    }
    log().info("Echo canceller: likeness to the call {}, latest path {} s after the delay", pub(fmt::format("{:.3f}", likeness.coherence)),
               pub(fmt::format("{:.3f}", likeness.latestPathSeconds)));
    cancelInto(microphoneWAV, systemWAV, analysis->frameDelays, likeness.latestPathSeconds, cancelledWAV, stop);
    auto levels = copyLevelsOf(micBands, bandLevels(cancelledWAV, 160, stop));
    levels.echoLikeness = likeness.coherence;
    {
      const MappedPCM mic(microphoneWAV), copy(cancelledWAV);
      levels.residueLikeness = echoCanceller_->residueLikeness(mic.samples(), copy.samples());
    }
    echo = judgeCancelledEcho(levels, *analysis);
  } catch (const platform::ConcurrencyError&) {
    fs::remove(cancelledWAV, ignored);
    throw;
  } catch (const std::exception& e) {
    // The recording is still transcribed: the gate alone mutes the echo, as without a canceller.
    fs::remove(cancelledWAV, ignored);
    log().error("Echo canceller failed, the gate alone mutes the echo: {}", e.what());
    applyEchoMute(microphoneWAV, *analysis, stop);
    return;
  }
  try {
    if (!echo) {
      log().info("Echo canceller: the mic holds none of the call, left as is");
    } else {
      const auto muted = std::count(echo->keep.begin(), echo->keep.end(), false);
      const std::string cancelledText = fmt::format("{:.2f}", echo->cancelledShare());
      const std::string mutedText =
          fmt::format("{:.2f}", echo->keep.empty() ? 0.0 : static_cast<double>(muted) / static_cast<double>(echo->keep.size()));
      log().info("Echo canceller: took {} of the mic from the cancelled copy, muted {}", pub(cancelledText), pub(mutedText));
      applyCancelledEcho(microphoneWAV, cancelledWAV, *echo, stop);
    }
  } catch (...) {
    fs::remove(cancelledWAV, ignored);
    throw;
  }
  fs::remove(cancelledWAV, ignored);
}

void AudioTrackExtractor::applyCancelledEcho(const fs::path& microphoneWAV, const fs::path& cancelledWAV, const CancelledEcho& echo,
                                             std::stop_token stop) {
  const std::uint64_t size = fileSize(microphoneWAV);
  if (size <= 44) return;
  if (fileSize(cancelledWAV) != size) throw ExtractionError::exportFailed("The cancelled microphone is not the microphone's length");
  File f(openOrThrow(microphoneWAV, O_RDWR));
  File copy(openOrThrow(cancelledWAV, O_RDONLY));
  const std::uint64_t dataBytes = (size & ~std::uint64_t{1}) - 44;
  std::uint64_t offset = 0;
  double fade = 1.0, mix = 0.0;
  while (offset < dataBytes) {
    checkCancelled(stop);
    seekOrThrow(f.get(), static_cast<std::int64_t>(44 + offset), microphoneWAV);
    seekOrThrow(copy.get(), static_cast<std::int64_t>(44 + offset), cancelledWAV);
    auto chunk = readPCMChunk(f.get(), muteChunkBytes, dataBytes - offset);
    const auto cancelled = readPCMChunk(copy.get(), static_cast<std::int64_t>(chunk.size()), dataBytes - offset);
    for (std::size_t p = 0; p + 1 < chunk.size(); p += 2) {
      const std::uint64_t frame = offset / frameBytes + p / frameBytes;
      const auto k = static_cast<int>((p % frameBytes) / 2);
      const bool kept = frame >= echo.keep.size() || echo.keep[frame];
      const double noise = !kept && frame < echo.noiseGain.size() ? echo.noiseGain[frame] : 0.0;
      const double keepTarget = kept ? 1.0 : noise;
      const double mixTarget = (frame < echo.cancelled.size() && echo.cancelled[frame]) || noise > 0 ? 1.0 : 0.0;
      const double gain = fade + (k + 1) / 160.0 * (keepTarget - fade);
      const double weight = mix + (k + 1) / 160.0 * (mixTarget - mix);
      if (k == 159) fade = keepTarget, mix = mixTarget;
      const double value = (1 - weight) * sampleAt(chunk, p) + weight * sampleAt(cancelled, p);
      storeSample(chunk, p, static_cast<std::int64_t>(std::round(gain * value)));
    }
    seekOrThrow(f.get(), static_cast<std::int64_t>(44 + offset), microphoneWAV);
    writeAll(f.get(), chunk.data(), chunk.size(), microphoneWAV);
    offset += chunk.size();
  }
}

void AudioTrackExtractor::applyEchoMute(const fs::path& microphoneWAV, const EchoAnalysis& analysis, std::stop_token stop) {
  if (std::find(analysis.keep.begin(), analysis.keep.end(), false) == analysis.keep.end()) return;
  const std::uint64_t size = fileSize(microphoneWAV);
  if (size <= 44) return;
  File f(openOrThrow(microphoneWAV, O_RDWR));
  const std::uint64_t dataBytes = (size & ~std::uint64_t{1}) - 44;
  std::uint64_t offset = 0;
  double fade = 1.0;
  const auto& keep = analysis.keep;
  while (offset < dataBytes) {
    checkCancelled(stop);
    seekOrThrow(f.get(), static_cast<std::int64_t>(44 + offset), microphoneWAV);
    auto chunk = readPCMChunk(f.get(), muteChunkBytes, dataBytes - offset);
    for (std::size_t p = 0; p + 1 < chunk.size(); p += 2) {
      const std::uint64_t frame = offset / frameBytes + p / frameBytes;
      const auto k = static_cast<int>((p % frameBytes) / 2);
      const double target = frame >= keep.size() ? 1.0 : (keep[frame] ? 1.0 : 0.0);
      const double gain = fade + (k + 1) / 160.0 * (target - fade);
      if (k == 159) fade = target;
      if (gain >= 1) continue;
      storeSample(chunk, p, roundedScaled(gain, sampleAt(chunk, p)));
    }
    seekOrThrow(f.get(), static_cast<std::int64_t>(44 + offset), microphoneWAV);
    writeAll(f.get(), chunk.data(), chunk.size(), microphoneWAV);
    offset += chunk.size();
  }
}

RosterSpeakerAssignment::TrackLevels AudioTrackExtractor::trackLevels(const ExtractedTracks& tracks, std::stop_token stop) const {
  RosterSpeakerAssignment::TrackLevels levels;
  levels.microphoneDB = frameLevels(tracks.microphoneURL, 160, stop);
  levels.systemDB = frameLevels(tracks.systemAudioURL, 160, stop);
  levels.frameDuration = 0.01;
  return levels;
}

// ---------------------------------------------------------------------------------------------------
// Export on the sample timeline

namespace {

void writeSilence(std::int64_t sampleCount, int fd, const fs::path& file, const std::stop_token& stop) {
  if (sampleCount < 1) return;
  std::int64_t bytes = 0;
  if (__builtin_mul_overflow(sampleCount, std::int64_t{2}, &bytes))
    throw PCMStreamTimelineError(PCMStreamTimelineErrorCode::sampleIndexOverflow);
  static const std::vector<std::uint8_t> zeros(65536, 0);
  while (bytes > 0) {
    checkCancelled(stop);
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(bytes, 65536));
    writeAll(fd, zeros.data(), n, file);
    bytes -= static_cast<std::int64_t>(n);
  }
}

}  // namespace

std::uint64_t AudioTrackExtractor::writePCMOutput(PCMBufferSource& source, const fs::path& outputURL,
                                                  const std::string& failureDescription, std::int64_t sampleRate,
                                                  MediaTime timelineDuration, std::stop_token stop) {
  const int fd = ::open(outputURL.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    source.cancel();
    std::error_code ec;
    fs::remove(outputURL, ec);
    throw ExtractionError::exportFailed("Could not create " + outputURL.filename().string());
  }
  File out(fd);
  try {
    const auto placeholder = createWavHeader(0, static_cast<std::uint32_t>(sampleRate), 1, 16);
    writeAll(out.get(), placeholder.data(), placeholder.size(), outputURL);
    checkCancelled(stop);
    std::int64_t written = 0;
    while (auto buffer = source.next(stop)) {
      if (!buffer->bytes.empty()) {
        if (buffer->bytes.size() % 2 != 0) throw ExtractionError::exportFailed("Native PCM buffer is not 16-bit aligned");
        const auto count = static_cast<std::int64_t>(buffer->bytes.size() / 2);
        const auto place = PCMStreamTimeline::placement(buffer->presentationTime, count, written, sampleRate);
        written = place.nextWrittenSamples;
        writeSilence(place.silenceSamples, out.get(), outputURL, stop);
        if (place.keptSamples > 0)
          writeAll(out.get(), buffer->bytes.data() + 2 * place.skipSamples, static_cast<std::size_t>(2 * place.keptSamples),
                   outputURL);
      }
      checkCancelled(stop);
    }
    checkCancelled(stop);
    const auto state = AudioReaderCompletionState::of(source.status(), source.errorDescription());
    switch (state.kind) {
      case AudioReaderCompletionState::Kind::failed: throw ExtractionError::exportFailed(state.message);
      case AudioReaderCompletionState::Kind::cancelled:
        throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The task was cancelled.");
      case AudioReaderCompletionState::Kind::incomplete:
        throw ExtractionError::exportFailed(failureDescription + ": reader ended before completion");
      case AudioReaderCompletionState::Kind::completed: break;
    }
    const std::int64_t end = PCMStreamTimeline::sampleIndex(timelineDuration, sampleRate);
    if (written < end) {
      writeSilence(end - written, out.get(), outputURL, stop);
      written = end;
    }
    const auto dataSize = static_cast<std::uint64_t>(written) * 2;
    if (written == 0) throw ExtractionError::exportFailed("Native audio conversion produced no timeline samples");
    if (dataSize > maxWavDataSize) throw ExtractionError::exportFailed("Native WAV exceeds the PCM WAV size limit");
    seekOrThrow(out.get(), 0, outputURL);
    const auto header = createWavHeader(dataSize, static_cast<std::uint32_t>(sampleRate), 1, 16);
    writeAll(out.get(), header.data(), header.size(), outputURL);
    checkCancelled(stop);
    out.close();
    return dataSize;
  } catch (...) {
    out.close();
    source.cancel();
    std::error_code ec;
    fs::remove(outputURL, ec);
    throw;
  }
}

void AudioTrackExtractor::exportTrackToWav(const platform::AudioAsset& asset, const AudioAssetTrack& track,
                                           const fs::path& outputURL, const std::string& label, double sampleRate,
                                           MediaTime timelineDuration, std::stop_token stop) {
  AssetPCMSource source(asset, {{track.trackID, 1.0f}}, static_cast<int>(sampleRate));
  runExport(source, outputURL, "Reader failed for " + label, sampleRate, timelineDuration, {},
            "Failed to start reading " + label, stop);
}

void AudioTrackExtractor::convertAssetToMonoWav(const platform::AudioAsset& asset,
                                                const std::vector<AudioAssetTrack>& audioTracks,
                                                const fs::path& outputURL, double sampleRate,
                                                MediaTime timelineDuration,
                                                const std::map<std::int32_t, float>& trackVolumes, std::stop_token stop) {
  std::vector<platform::AudioAssetReader::TrackVolume> volumes;
  for (const auto& t : audioTracks) {
    const auto it = trackVolumes.find(t.trackID);
    volumes.push_back({t.trackID, it == trackVolumes.end() ? 0.0f : it->second});
  }
  AssetPCMSource source(asset, std::move(volumes), static_cast<int>(sampleRate));
  runExport(source, outputURL, "Native conversion reader failed", sampleRate, timelineDuration, {},
            "Failed to start fallback conversion reader", stop);
}

// ---------------------------------------------------------------------------------------------------
// Roles and volumes

AudioTrackExtractor::TrackRoleMapping AudioTrackExtractor::selectTrackRoles(const std::vector<AudioAssetTrack>& tracks) {
  auto byTrackOrder = [](const AudioAssetTrack& a, const AudioAssetTrack& b) {
    return std::tie(a.trackID, a.index) < std::tie(b.trackID, b.index);
  };
  auto count = [](const AudioAssetTrack& t) { return t.channelCount.value_or(0); };
  TrackRoleMapping m;
  std::vector<AudioAssetTrack> mono, multi, known;
  for (const auto& t : tracks) {
    if (t.channelCount && *t.channelCount == 1) mono.push_back(t);
    if (t.channelCount && *t.channelCount >= 2) multi.push_back(t);
    if (t.channelCount) known.push_back(t);
  }
  std::stable_sort(mono.begin(), mono.end(), byTrackOrder);
  std::stable_sort(multi.begin(), multi.end(), [&](const AudioAssetTrack& a, const AudioAssetTrack& b) {
    if (count(a) != count(b)) return count(a) > count(b);
    return byTrackOrder(a, b);
  });
  std::stable_sort(known.begin(), known.end(), [&](const AudioAssetTrack& a, const AudioAssetTrack& b) {
    if (count(a) != count(b)) return count(a) < count(b);
    return byTrackOrder(a, b);
  });
  if (!mono.empty() && !multi.empty() && mono.front().trackID != multi.front().trackID) {
    m = {mono.front(), multi.front(), "mono_vs_multichannel", {}};
  } else if (known.size() >= 2 && known.front().trackID != known.back().trackID) {
    m = {known.front(), known.back(), "lowest_vs_highest_channel_count", {}};
  } else {
    std::vector<AudioAssetTrack> ordered = tracks;
    std::stable_sort(ordered.begin(), ordered.end(), byTrackOrder);
    m = {ordered.at(0), ordered.at(1), "deterministic_track_order_fallback", {}};
  }
  std::string all;
  for (const auto& t : tracks) all += (all.empty() ? "" : " | ") + candidateText(t);
  m.details = "reason=" + m.reason + ", mic(" + candidateText(m.microphone) + "), system(" + candidateText(m.system) +
              "), tracks=[" + all + "]";
  return m;
}

std::map<std::int32_t, float> AudioTrackExtractor::transcriptionMixVolumes(const std::vector<AudioAssetTrack>& tracks) {
  std::map<std::int32_t, float> volumes;
  if (tracks.empty()) return volumes;
  if (tracks.size() == 2) {
    const auto roles = selectTrackRoles(tracks);
    volumes[roles.microphone.trackID] = static_cast<float>(microphoneMixWeight);
    volumes[roles.system.trackID] = static_cast<float>(systemMixWeight);
    return volumes;
  }
  for (const auto& t : tracks) volumes[t.trackID] = static_cast<float>(1.0 / static_cast<double>(tracks.size()));
  return volumes;
}

// ---------------------------------------------------------------------------------------------------
// Extraction, preparation and folders

AudioTrackExtractor::EchoGate AudioTrackExtractor::microphoneEchoGate() {
  return [](const std::vector<float>& microphoneDB, const std::vector<float>& systemDB) -> std::optional<EchoAnalysis> {
    const auto analysis = MicrophoneEchoGate(MicrophoneEchoGate::Configuration::standard).analyze(microphoneDB, systemDB);
    if (!analysis) return std::nullopt;
    return EchoAnalysis{analysis->keep, analysis->delayFrames, analysis->echoGainDB, analysis->frameDelays};
  };
}

MicrophoneEchoCanceller AudioTrackExtractor::microphoneEchoCanceller() {
  auto configuration = MicrophoneEchoCanceller::Configuration::standard;
  configuration.suppressResidual = false;
  return MicrophoneEchoCanceller(configuration);
}

AudioTrackExtractor::AudioTrackExtractor(EchoGate echoGate, fs::path temporaryDirectory, std::optional<MicrophoneEchoCanceller> echoCanceller)
    : echoGate_(std::move(echoGate)), temporaryDirectory_(std::move(temporaryDirectory)), echoCanceller_(std::move(echoCanceller)) {
}

fs::path AudioTrackExtractor::makeTemporaryFolder(std::string_view prefix) const {
  return platform::makeUniquePrivateFolder(temporaryDirectory_, prefix);
}

AudioTrackExtractor::ExtractedTracks AudioTrackExtractor::extractTracks(const fs::path& recording,
                                                                        std::stop_token stop) const {
  log().info("Extracting audio tracks from: {}", recording.filename().string());
  log().debug("[AudioTrackExtractor] extractTracks: file={}", recording.filename().string());
  platform::AudioAsset asset;
  try {
    asset = platform::AudioAsset::open(recording, stop);
  } catch (const platform::AudioFileError& e) {
    if (e.code() == platform::AudioFileErrorCode::cancelled) checkCancelled(stop);
    throw;
  }
  const auto& tracks = asset.audioTracks();
  if (tracks.empty()) throw ExtractionError::noAudioTracks();
  if (tracks.size() == 1) {
    log().error("Only {} audio track(s) found, expected 2", static_cast<std::int64_t>(tracks.size()));
    throw ExtractionError::insufficientTracks(1);
  }
  const MediaTime duration = asset.duration();
  const double seconds = duration.seconds();
  log().info("Recording duration: {}s, tracks: {}", seconds, static_cast<std::int64_t>(tracks.size()));
  log().debug("[AudioTrackExtractor] found tracks={}, duration={}s", static_cast<std::int64_t>(tracks.size()),
              pub(fmt::format("{:.1f}", seconds)));
  const fs::path folder = makeTemporaryFolder(diarizationPrefix);
  const auto roles = selectTrackRoles(tracks);
  log().info("Resolved track role mapping: {}", roles.details);
  log().debug("[AudioTrackExtractor] Track role mapping: {}", pub(roles.details));
  ExtractedTracks result{folder / "microphone.wav", folder / "system_audio.wav", folder / "mixed.wav", seconds, folder};
  try {
    // Both exports at once, each with its own reader; the first failure is the step's.
    std::stop_source exports;
    std::stop_callback forward(stop, [&exports] { exports.request_stop(); });
    std::exception_ptr systemFailure;
    {
      std::jthread systemExport([&] {
        try {
          exportTrackToWav(asset, roles.system, result.systemAudioURL, "system", targetSampleRate, duration,
                           exports.get_token());
        } catch (...) {
          systemFailure = std::current_exception();
          exports.request_stop();
        }
      });
      try {
        exportTrackToWav(asset, roles.microphone, result.microphoneURL, "microphone", targetSampleRate, duration,
                         exports.get_token());
      } catch (...) {
        exports.request_stop();
        systemExport.join();
        throw;
      }
    }
    if (systemFailure) std::rethrow_exception(systemFailure);
    muteEcho(result.microphoneURL, result.systemAudioURL, stop);
    log().info("Mixing audio tracks for transcription...");
    log().info("Mixing mic and system audio files...");
    log().debug("[AudioTrackExtractor] mixing tracks for Whisper (micWeight={}, systemWeight={})",
                pub(fmt::format("{}", microphoneMixWeight)), pub(fmt::format("{}", systemMixWeight)));
    mixPCMFiles(result.microphoneURL, result.systemAudioURL, *result.mixedURL, stop);
    normalizeLevel(*result.mixedURL, stop);
  } catch (...) {
    removeQuietly(folder);
    throw;
  }
  log().info("Audio tracks extracted and mixed successfully");
  log().debug("[AudioTrackExtractor] extracted mic={}, system={}, mixed={}", pub(result.microphoneURL.filename().string()),
              pub(result.systemAudioURL.filename().string()), pub(result.mixedURL->filename().string()));
  return result;
}

void AudioTrackExtractor::cleanup(const ExtractedTracks& tracks) const {
  cleanupTemporaryDirectory(tracks.tempDirectory, "extracted tracks");
}

AudioTrackExtractor::PreparedTranscriptionAudio AudioTrackExtractor::prepareTranscriptionReadyMonoWav(
    const fs::path& recording, std::stop_token stop) const {
  log().info("Preparing transcription-ready fallback audio from: {}", recording.filename().string());
  log().debug("[AudioTrackExtractor] prepareTranscriptionReadyMonoWav: file={}", recording.filename().string());
  platform::AudioAsset asset;
  try {
    asset = platform::AudioAsset::open(recording, stop);
  } catch (const platform::AudioFileError& e) {
    if (e.code() == platform::AudioFileErrorCode::cancelled) checkCancelled(stop);
    throw;
  }
  if (asset.audioTracks().empty()) throw ExtractionError::noAudioTracks();
  const MediaTime duration = asset.duration();
  const auto volumes = transcriptionMixVolumes(asset.audioTracks());
  const fs::path folder = makeTemporaryFolder(fallbackPrefix);
  PreparedTranscriptionAudio prepared{folder / "transcription_ready.wav", folder};
  std::uint64_t size = 0;
  try {
    convertAssetToMonoWav(asset, asset.audioTracks(), prepared.wavURL, targetSampleRate, duration, volumes, stop);
    normalizeLevel(prepared.wavURL, stop);
    size = fileSize(prepared.wavURL);
  } catch (...) {
    removeQuietly(folder);
    throw;
  }
  log().info("Prepared transcription-ready fallback WAV: {} bytes", size);
  log().debug("[AudioTrackExtractor] fallback WAV prepared: {}, size={}", pub(prepared.wavURL.filename().string()), size);
  return prepared;
}

void AudioTrackExtractor::cleanup(const PreparedTranscriptionAudio& prepared) const {
  cleanupTemporaryDirectory(prepared.tempDirectory, "fallback transcription audio");
}

void AudioTrackExtractor::cleanupTemporaryDirectory(const fs::path& folder, std::string_view label) const {
  std::error_code ec;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::system_category());
  } else {
    fs::remove_all(folder, ec);
  }
  if (ec) {
    log().error("Failed to cleanup {}: {}", pub(std::string(label)), ec.message());
    return;
  }
  log().info("Cleaned up temporary {}", pub(std::string(label)));
}

std::size_t AudioTrackExtractor::sweepStaleFolders(const fs::path& temporaryDirectory) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(temporaryDirectory, ec);
  if (ec) return 0;
  const uid_t me = ::getuid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::string_view rest;
    for (const char* prefix : {diarizationPrefix, fallbackPrefix}) {
      if (name.rfind(prefix, 0) == 0) rest = std::string_view(name).substr(std::strlen(prefix));
    }
    if (!isUpperUuid(rest)) continue;
    struct stat st {};
    // lstat: a link with such a name is left alone, and so is its target.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
    if (!removeError) ++removed;
  }
  if (removed > 0) log().info("Removed {} stale temporary audio folders", static_cast<std::int64_t>(removed));
  return removed;
}

}  // namespace murmory::ai
