#include "Intelligence/LiveRecap/LiveSpeechTranscriber.h"

#include <unicode/locid.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "Intelligence/LiveRecap/LiveAudioConverter.h"
#include "Intelligence/LiveRecap/PocketsphinxStreamingRecognizer.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

using platform::pub;

const platform::Logger& log() {
  static const platform::Logger logger("LiveRecap");
  return logger;
}

icu::Locale icuLocale(const std::string& locale) {
  if (locale.find('-') != std::string::npos) {
    UErrorCode status = U_ZERO_ERROR;
    auto parsed = icu::Locale::forLanguageTag(locale, status);
    if (U_SUCCESS(status)) return parsed;
  }
  return icu::Locale(locale.c_str());
}

std::string languageTag(const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  auto tag = icuLocale(locale).toLanguageTag<std::string>(status);
  return U_SUCCESS(status) ? tag : locale;
}

std::string languageCode(const std::string& locale) { return icuLocale(locale).getLanguage(); }

// A stop-aware pause: a stop request ends it early.
void pause(double seconds, std::stop_token stop) {
  if (!(seconds > 0)) return;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

// The loop of one track's stream; all its state is its own.
class RecognitionLoop {
 public:
  RecognitionLoop(LiveRecapTrack track, std::string locale, const LiveRecapConfiguration& configuration,
                  std::shared_ptr<platform::StreamingSpeechRecognizer> recognizer, std::shared_ptr<LiveChunkStream> chunks,
                  std::shared_ptr<platform::EventChannel<LiveTranscriptEvent>> events)
      : track_(track),
        locale_(std::move(locale)),
        maxRestarts_(configuration.transcriberMaxRestarts),
        restartDelay_(configuration.transcriberRestartDelay),
        recognizer_(std::move(recognizer)),
        chunks_(std::move(chunks)),
        events_(std::move(events)) {}

  void run(std::stop_token stop) {
    const auto installed = LiveSpeechTranscriber::installedLocale(*recognizer_, locale_);
    if (!installed) {
      events_->send(LiveTranscriptEvent::failure());
      return;
    }
    for (;;) {
      if (stop.stop_requested()) return;
      auto chunk = chunks_->next(stop);
      if (!chunk) return;  // the end of the chunks is not a flush: unsettled words are lost
      if (generation_ && ended_) {
        generation_.reset();
        ++attempts_;
        log().error("Live speech ({}) stopped; restart {} of {}", pub(std::string(rawValue(track_))), attempts_, maxRestarts_);
        if (attempts_ > maxRestarts_) {
          events_->send(LiveTranscriptEvent::failure());
          return;
        }
        pause(restartDelay_, stop);
        if (!startGeneration(*installed, *chunk, stop)) return;
      } else if (!generation_) {
        if (!startGeneration(*installed, *chunk, stop)) return;
      } else {
        feed(*chunk);
      }
    }
  }

 private:
  // False when the stream must end (failed, or stopped).
  bool startGeneration(const std::string& locale, const LiveAudioChunk& chunk, std::stop_token stop) {
    try {
      generation_ = recognizer_->start(locale);
    } catch (const std::exception& e) {
      ++attempts_;
      log().error("Live speech ({}) could not start: {}; attempt {}", pub(std::string(rawValue(track_))), platform::failure(e), attempts_);
      if (attempts_ > maxRestarts_) {
        events_->send(LiveTranscriptEvent::failure());
        return false;
      }
      pause(restartDelay_, stop);
      return !stop.stop_requested();  // the chunk in hand is dropped; the next one tries again
    }
    ended_ = false;
    converter_ = std::make_unique<LiveAudioConverter>();
    lastStart_ = 0;
    needsStart_ = true;
    if (!feed(chunk)) expected_ = 0;
    return true;
  }

  // False when the chunk could not be converted.
  bool feed(const LiveAudioChunk& chunk) {
    auto pcm = converter_->convert(chunk.buffer);
    if (!pcm) return false;
    const bool explicitStart = needsStart_ || chunk.start > expected_ + 0.5;
    expected_ = (explicitStart ? chunk.start : expected_) +
                static_cast<double>(pcm->size()) / platform::StreamingRecognition::sampleRate;
    needsStart_ = false;
    std::vector<platform::StreamingSpeechResult> results;
    try {
      results = generation_->feed(*pcm, explicitStart ? std::optional(chunk.start) : std::nullopt);
    } catch (const std::exception& e) {
      log().error("Live speech results ended with an error: {}", platform::failure(e));
      ended_ = true;
      return true;
    }
    for (auto& r : results) deliver(r);
    return true;
  }

  void deliver(const platform::StreamingSpeechResult& result) {
    const double start = std::isfinite(result.start) ? std::max(result.start, 0.0) : lastStart_;
    std::string text = platform::unicode::trim(result.text);
    if (result.isFinal) {
      if (!text.empty()) events_->send(LiveTranscriptEvent::finalLine({track_, start, std::move(text)}));
      events_->send(LiveTranscriptEvent::volatileLine(std::nullopt));
    } else if (text.empty()) {
      events_->send(LiveTranscriptEvent::volatileLine(std::nullopt));
    } else {
      events_->send(LiveTranscriptEvent::volatileLine(LiveRecapLine{track_, start, std::move(text)}));
    }
    lastStart_ = start;
  }

  const LiveRecapTrack track_;
  const std::string locale_;
  const std::int64_t maxRestarts_;
  const double restartDelay_;
  std::shared_ptr<platform::StreamingSpeechRecognizer> recognizer_;
  std::shared_ptr<LiveChunkStream> chunks_;
  std::shared_ptr<platform::EventChannel<LiveTranscriptEvent>> events_;

  std::unique_ptr<platform::StreamingRecognition> generation_;
  bool ended_ = false;
  std::unique_ptr<LiveAudioConverter> converter_;
  bool needsStart_ = true;
  double expected_ = 0;
  double lastStart_ = 0;
  std::int64_t attempts_ = 0;  // restarts and failed starts together, for the stream's life
};

}  // namespace

LiveTranscriptStream::LiveTranscriptStream() : channel_(std::make_shared<platform::EventChannel<LiveTranscriptEvent>>()) {
  channel_->close();
}

LiveTranscriptStream::LiveTranscriptStream(std::shared_ptr<platform::EventChannel<LiveTranscriptEvent>> channel, std::jthread worker)
    : channel_(std::move(channel)), worker_(std::move(worker)) {}

LiveTranscriptStream::~LiveTranscriptStream() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

std::optional<LiveTranscriptEvent> LiveTranscriptStream::waitNext() {
  for (;;) {
    if (auto event = channel_->tryReceive()) return event;
    if (channel_->isClosed()) return channel_->tryReceive();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

LiveSpeechTranscriber::LiveSpeechTranscriber(std::string locale, LiveRecapConfiguration configuration,
                                             std::shared_ptr<platform::StreamingSpeechRecognizer> recognizer)
    : locale_(std::move(locale)), configuration_(std::move(configuration)), recognizer_(std::move(recognizer)) {}

std::optional<std::string> LiveSpeechTranscriber::installedLocale(const platform::StreamingSpeechRecognizer& recognizer,
                                                                  const std::string& locale) {
  const auto installed = recognizer.installedLocales();
  if (const auto equivalent = recognizer.supportedLocale(languageTag(locale))) {
    const auto tag = languageTag(*equivalent);
    for (const auto& l : installed) {
      if (languageTag(l) == tag) return l;
    }
  }
  const auto language = languageCode(locale);
  for (const auto& l : installed) {
    if (languageCode(l) == language) return l;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<LiveRecapState::UnavailableReason>> LiveSpeechTranscriber::availability() {
  auto check = [recognizer = recognizer_, locale = locale_]() -> std::optional<LiveRecapState::UnavailableReason> {
    if (!recognizer->isAvailable() || !installedLocale(*recognizer, locale)) return LiveRecapState::UnavailableReason::speechModelMissing;
    return std::nullopt;
  };
  co_return co_await platform::offload(std::move(check));
}

std::unique_ptr<LiveTranscriptStream> LiveSpeechTranscriber::events(LiveRecapTrack track, std::shared_ptr<LiveChunkStream> chunks) {
  auto channel = std::make_shared<platform::EventChannel<LiveTranscriptEvent>>();
  auto loop = std::make_shared<RecognitionLoop>(track, locale_, configuration_, recognizer_, std::move(chunks), channel);
  std::jthread worker([loop, channel, track](std::stop_token stop) {
    try {
      loop->run(stop);
    } catch (const std::exception& e) {
      log().error("Live speech ({}) ended: {}", pub(std::string(rawValue(track))), platform::failure(e));
    }
    channel->close();
  });
  return std::make_unique<LiveTranscriptStream>(std::move(channel), std::move(worker));
}

std::shared_ptr<LiveSpeechTranscribing> LiveSpeechTranscriberFactory::makeDefault(const std::string& locale) {
  return std::make_shared<LiveSpeechTranscriber>(locale, LiveRecapConfiguration::standard,
                                                 std::make_shared<PocketsphinxStreamingRecognizer>());
}

std::string LiveSpeechTranscriberFactory::currentLocale() { return icu::Locale::getDefault().getName(); }

}  // namespace murmory::ai
