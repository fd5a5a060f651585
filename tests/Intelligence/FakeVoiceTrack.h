#pragma once
// A scripted voice-track reader: per-path levels, microphone speech and embeddings, a journal of
// what was opened and closed, and an optional latch that holds `open` until released.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"

namespace murmory::ai::testing {

struct FakeTrackSpec {
  double duration = 600;
  std::optional<RosterSpeakerAssignment::TrackLevels> levels;
  std::vector<VoiceLearningSpans::MicSpeech> microphoneSpeech;
  bool microphoneSpeechFails = false;
  bool embedFails = false;
  // The embedding of one span; default: the same unit vector for every span.
  std::function<std::vector<float>(const VoiceLearningSpans::Span&, VoiceSampleTrack)> embedding;
};

inline FakeTrackSpec trackSpec(
    std::optional<RosterSpeakerAssignment::TrackLevels> levels, std::vector<VoiceLearningSpans::MicSpeech> speech = {},
    std::function<std::vector<float>(const VoiceLearningSpans::Span&, VoiceSampleTrack)> embedding = {}) {
  FakeTrackSpec spec;
  spec.levels = std::move(levels);
  spec.microphoneSpeech = std::move(speech);
  spec.embedding = std::move(embedding);
  return spec;
}

class OpenFailed : public std::runtime_error {
 public:
  OpenFailed() : std::runtime_error("no such recording: Dana Reyes.m4a") {}
};

class FakeVoiceTrackReader : public VoiceLearningTrackReader {
 public:
  class Track : public VoiceLearningTrack {
   public:
    Track(FakeVoiceTrackReader& reader, std::string name, FakeTrackSpec spec)
        : reader_(reader), name_(std::move(name)), spec_(std::move(spec)) {}
    double duration() const override { return spec_.duration; }
    std::optional<RosterSpeakerAssignment::TrackLevels> levels() const override { return spec_.levels; }
    std::vector<std::vector<float>> embed(const std::vector<VoiceLearningSpans::Span>& spans,
                                          VoiceSampleTrack track) override {
      reader_.note("embed:" + name_ + ":" + std::to_string(spans.size()) + (track == VoiceSampleTrack::mic ? ":mic" : ":call"));
      if (reader_.onEmbed) reader_.onEmbed(name_);
      if (spec_.embedFails) throw std::runtime_error("embedding of Dana Reyes failed");
      std::vector<std::vector<float>> out;
      for (const auto& span : spans)
        out.push_back(spec_.embedding ? spec_.embedding(span, track) : std::vector<float>{1, 0, 0, 0});
      return out;
    }
    std::vector<VoiceLearningSpans::MicSpeech> microphoneSpeech() override {
      if (spec_.microphoneSpeechFails) throw std::runtime_error("no diarization");
      return spec_.microphoneSpeech;
    }
    void close() override { reader_.note("close:" + name_); }

   private:
    FakeVoiceTrackReader& reader_;
    std::string name_;
    FakeTrackSpec spec_;
  };

  // Tracks are found by the file name of the path.
  std::shared_ptr<VoiceLearningTrack> open(const std::filesystem::path& recordingURL) override {
    const std::string name = recordingURL.filename().string();
    note("open:" + name);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      latchCondition_.wait(lock, [&] { return !latched_; });
    }
    FakeTrackSpec spec;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto found = specs_.find(name);
      if (found == specs_.end()) throw OpenFailed();
      spec = found->second;
    }
    return std::make_shared<Track>(*this, name, spec);
  }

  void set(const std::filesystem::path& path, FakeTrackSpec spec) {
    std::lock_guard<std::mutex> guard(mutex_);
    specs_[path.filename().string()] = std::move(spec);
  }
  void latch() {
    std::lock_guard<std::mutex> guard(mutex_);
    latched_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      latched_ = false;
    }
    latchCondition_.notify_all();
  }
  std::vector<std::string> journal() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return journal_;
  }
  // Waits (bounded) until the journal holds `entry`.
  bool waitFor(const std::string& entry, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return journalCondition_.wait_for(lock, limit, [&] {
      return std::find(journal_.begin(), journal_.end(), entry) != journal_.end();
    });
  }
  void note(const std::string& entry) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      journal_.push_back(entry);
    }
    journalCondition_.notify_all();
  }

  std::function<void(const std::string& name)> onEmbed;

 private:
  mutable std::mutex mutex_;
  std::condition_variable latchCondition_, journalCondition_;
  bool latched_ = false;
  std::map<std::string, FakeTrackSpec> specs_;
  std::vector<std::string> journal_;
};

}  // namespace murmory::ai::testing
