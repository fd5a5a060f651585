#include "Platform/FakeStreamingSpeechRecognizer.h"

#include <algorithm>

namespace murmory::platform {

class FakeStreamingRecognition final : public StreamingRecognition {
 public:
  FakeStreamingRecognition(FakeStreamingSpeechRecognizer& owner, int index, FakeStreamingSpeechRecognizer::Run run)
      : owner_(owner), index_(index), run_(std::move(run)) {}

  std::vector<StreamingSpeechResult> feed(std::span<const std::int16_t> samples, std::optional<double> start) override {
    {
      std::lock_guard lock(owner_.mutex_);
      owner_.feeds_.push_back({index_, samples.size(), start});
    }
    if (run_.endsAfterFeeds && fed_++ >= *run_.endsAfterFeeds)
      throw StreamingSpeechError(StreamingSpeechErrorCode::decodingFailed, "The scripted recognition ended");
    if (run_.results.empty()) return {};
    auto results = std::move(run_.results.front());
    run_.results.pop_front();
    return results;
  }

 private:
  FakeStreamingSpeechRecognizer& owner_;
  int index_;
  FakeStreamingSpeechRecognizer::Run run_;
  int fed_ = 0;
};

void FakeStreamingSpeechRecognizer::addRun(Run run) {
  std::lock_guard lock(mutex_);
  runs_.push_back(std::move(run));
}

std::vector<FakeStreamingSpeechRecognizer::Feed> FakeStreamingSpeechRecognizer::feeds() const {
  std::lock_guard lock(mutex_);
  return feeds_;
}

int FakeStreamingSpeechRecognizer::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<std::string> FakeStreamingSpeechRecognizer::startedLocales() const {
  std::lock_guard lock(mutex_);
  return startedLocales_;
}

std::optional<std::string> FakeStreamingSpeechRecognizer::supportedLocale(std::string_view locale) const {
  if (std::find(supported.begin(), supported.end(), locale) != supported.end()) return std::string(locale);
  return std::nullopt;
}

std::unique_ptr<StreamingRecognition> FakeStreamingSpeechRecognizer::start(const std::string& locale) {
  Run run;
  int index = 0;
  {
    std::lock_guard lock(mutex_);
    index = starts_++;
    startedLocales_.push_back(locale);
    if (!runs_.empty()) {
      run = std::move(runs_.front());
      runs_.pop_front();
    }
  }
  if (run.failsToStart) throw StreamingSpeechError(StreamingSpeechErrorCode::startFailed, "The scripted recognizer did not start");
  return std::make_unique<FakeStreamingRecognition>(*this, index, std::move(run));
}

}  // namespace murmory::platform
