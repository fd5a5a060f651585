#pragma once
// Live transcription of one track: the tap's chunks in, volatile and final lines out. One thread
// per stream reads its chunks and feeds a recognition synchronously, so the tap is the only queue;
// a recognition that ends or fails to start is replaced after a pause, up to the configured number
// of times in all, and then the track reports `failed`. Events reach the reader's executor through
// an event channel. Dropping the stream stops its thread and waits for it.
#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Intelligence/LiveRecap/LiveRecapBuffer.h"
#include "Intelligence/LiveRecap/LiveRecapConfiguration.h"
#include "Intelligence/LiveRecap/LiveRecapPolicy.h"
#include "Intelligence/LiveRecap/LiveTranscriptionTap.h"
#include "Platform/EventChannel.h"
#include "Platform/StreamingSpeechRecognizer.h"

namespace murmory::ai {

struct LiveTranscriptEvent {
  enum class Kind { final, volatileWords, failed };
  Kind kind = Kind::failed;
  std::optional<LiveRecapLine> line;  // final: always; volatile: none clears the unsettled words

  static LiveTranscriptEvent finalLine(LiveRecapLine line) { return {Kind::final, std::move(line)}; }
  static LiveTranscriptEvent volatileLine(std::optional<LiveRecapLine> line) { return {Kind::volatileWords, std::move(line)}; }
  static LiveTranscriptEvent failure() { return {Kind::failed, std::nullopt}; }
  bool operator==(const LiveTranscriptEvent&) const = default;
};

// One track's events. The reader awaits next() on its own executor.
class LiveTranscriptStream {
 public:
  LiveTranscriptStream();  // already ended
  LiveTranscriptStream(std::shared_ptr<platform::EventChannel<LiveTranscriptEvent>> channel, std::jthread worker);
  ~LiveTranscriptStream();
  LiveTranscriptStream(const LiveTranscriptStream&) = delete;
  LiveTranscriptStream& operator=(const LiveTranscriptStream&) = delete;

  // The next event; none once the stream has ended.
  asio::awaitable<std::optional<LiveTranscriptEvent>> next() { return channel_->receive(); }
  // For a reader that must outlive the stream object while it waits.
  const std::shared_ptr<platform::EventChannel<LiveTranscriptEvent>>& channel() const { return channel_; }
  // Blocking, for threads that are not an executor's (tests, benchmarks).
  std::optional<LiveTranscriptEvent> waitNext();

 private:
  std::shared_ptr<platform::EventChannel<LiveTranscriptEvent>> channel_;
  std::jthread worker_;
};

class LiveSpeechTranscribing {
 public:
  virtual ~LiveSpeechTranscribing() = default;
  // None: live transcription can run.
  virtual asio::awaitable<std::optional<LiveRecapState::UnavailableReason>> availability() = 0;
  // Returns at once; the work runs until the chunks end or the stream is dropped.
  virtual std::unique_ptr<LiveTranscriptStream> events(LiveRecapTrack track, std::shared_ptr<LiveChunkStream> chunks) = 0;
};

class LiveSpeechTranscriber final : public LiveSpeechTranscribing {
 public:
  // `locale` in POSIX or BCP 47 form ("en_GB", "en-GB").
  LiveSpeechTranscriber(std::string locale, LiveRecapConfiguration configuration,
                        std::shared_ptr<platform::StreamingSpeechRecognizer> recognizer);

  asio::awaitable<std::optional<LiveRecapState::UnavailableReason>> availability() override;
  std::unique_ptr<LiveTranscriptStream> events(LiveRecapTrack track, std::shared_ptr<LiveChunkStream> chunks) override;

  // The installed locale to use for `locale`: the installed equivalent, else any installed one of
  // the same language; none when there is none.
  static std::optional<std::string> installedLocale(const platform::StreamingSpeechRecognizer& recognizer, const std::string& locale);

 private:
  std::string locale_;
  LiveRecapConfiguration configuration_;
  std::shared_ptr<platform::StreamingSpeechRecognizer> recognizer_;
};

class UnavailableLiveSpeechTranscriber final : public LiveSpeechTranscribing {
 public:
  explicit UnavailableLiveSpeechTranscriber(LiveRecapState::UnavailableReason reason) : reason_(reason) {}
  asio::awaitable<std::optional<LiveRecapState::UnavailableReason>> availability() override { co_return reason_; }
  std::unique_ptr<LiveTranscriptStream> events(LiveRecapTrack, std::shared_ptr<LiveChunkStream>) override {
    return std::make_unique<LiveTranscriptStream>();
  }

 private:
  LiveRecapState::UnavailableReason reason_;
};

struct LiveSpeechTranscriberFactory {
  // Pocketsphinx with the standard configuration, in `locale`.
  static std::shared_ptr<LiveSpeechTranscribing> makeDefault(const std::string& locale);
  // The environment's locale by ICU ("C" reads as en_US_POSIX).
  static std::string currentLocale();
};

}  // namespace murmory::ai
