#pragma once
// A scripted streaming recognizer for tests: its locales and availability as set; each start takes
// the next scripted run, which fails to start, or answers each feed with the next scripted results
// and ends (fails) after a given number of feeds. Thread-safe.
#include <deque>
#include <mutex>

#include "Platform/StreamingSpeechRecognizer.h"

namespace murmory::platform {

class FakeStreamingSpeechRecognizer final : public StreamingSpeechRecognizer {
 public:
  struct Run {
    bool failsToStart = false;
    std::deque<std::vector<StreamingSpeechResult>> results;  // per feed; then none
    std::optional<int> endsAfterFeeds;                       // the feed after these throws
  };
  struct Feed {
    int run = 0;  // which start made the recognition, from 0
    std::size_t samples = 0;
    std::optional<double> start;
  };

  bool available = true;
  std::vector<std::string> installed{"en-US"};
  // supportedLocale answers a listed locale as itself, any other as none.
  std::vector<std::string> supported{"en-US"};

  void addRun(Run run);
  std::vector<Feed> feeds() const;
  int starts() const;
  std::vector<std::string> startedLocales() const;

  bool isAvailable() const override { return available; }
  std::vector<std::string> installedLocales() const override { return installed; }
  std::optional<std::string> supportedLocale(std::string_view locale) const override;
  std::unique_ptr<StreamingRecognition> start(const std::string& locale) override;

 private:
  friend class FakeStreamingRecognition;
  mutable std::mutex mutex_;
  std::deque<Run> runs_;
  std::vector<Feed> feeds_;
  std::vector<std::string> startedLocales_;
  int starts_ = 0;
};

}  // namespace murmory::platform
