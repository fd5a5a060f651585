#pragma once
// What the application shell needs from services that are built elsewhere, as small interfaces, with
// the stand-ins used until a service exists. A stand-in does nothing, says so in the log once and in
// `murmory status`, and never blocks the main loop.
//
// Every method is called on the main loop.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/MeetingDetectionWiring.h"
#include "Platform/Logger.h"

namespace murmory::app {

// The shell's one reply type for a request: said to the user and, from the control command, decides
// its exit status.
struct ShellReply {
  bool accepted = true;
  std::string text;
  static ShellReply ok(std::string text) { return {true, std::move(text)}; }
  static ShellReply refused(std::string text) { return {false, std::move(text)}; }
};

// The recording coordinator as launch, recovery and quit see it, beside what meeting detection
// reaches through MeetingRecordingStarter.
class RecordingCoordination : public MeetingRecordingStarter {
 public:
  // A capture is held, a start is in flight, the last recording is being saved, or a stop runs.
  virtual bool isRecordingUnderWay() const = 0;
  // The files a live recording writes and the videos whose mux the finalizer is running.
  virtual std::vector<std::filesystem::path> filesInUse() const = 0;
  // Registers a mux repair and starts it in the background; does not wait for it.
  virtual void finalizePendingVideo(std::int64_t recordingId, const std::filesystem::path& videoURL,
                                    const std::filesystem::path& audioURL, double audioLeadTime) = 0;
  virtual bool needsFinalizationAtQuit() const = 0;
  // Stops and saves what is under way, aiming to be done by `deadline`.
  virtual asio::awaitable<void> finalizeActiveRecordings(std::chrono::steady_clock::time_point deadline) = 0;
  virtual asio::awaitable<ShellReply> startManualRecording() = 0;
  virtual asio::awaitable<ShellReply> stopManualRecording() = 0;
  virtual ShellReply addMarker() = 0;
  // One word for `murmory status`: "idle", "recording", "saving", "unavailable".
  virtual std::string phaseWord() const = 0;
};

// Until the coordinator is composed here: records nothing, refuses every start and says why.
class UnavailableRecordingCoordination final : public RecordingCoordination {
 public:
  asio::awaitable<std::filesystem::path> startMeetingRecording(const MicrophoneSource& source) override;
  asio::awaitable<void> stopMeetingRecording() override;
  bool isRecordingUnderWay() const override { return false; }
  std::vector<std::filesystem::path> filesInUse() const override { return {}; }
  void finalizePendingVideo(std::int64_t recordingId, const std::filesystem::path& videoURL,
                            const std::filesystem::path& audioURL, double audioLeadTime) override;
  bool needsFinalizationAtQuit() const override { return false; }
  asio::awaitable<void> finalizeActiveRecordings(std::chrono::steady_clock::time_point) override { co_return; }
  asio::awaitable<ShellReply> startManualRecording() override;
  asio::awaitable<ShellReply> stopManualRecording() override;
  ShellReply addMarker() override;
  std::string phaseWord() const override { return "unavailable"; }

  static constexpr std::string_view reason = "recording is not available in this build";

 private:
  const platform::Logger log_{"App"};
};

// A background service the shell starts and prepares for quitting: the processing queue, the
// transcription engine, the AI service, frame search.
class BackgroundService {
 public:
  virtual ~BackgroundService() = default;
  virtual std::string name() const = 0;
  // Whether this build has the service; a stand-in answers false.
  virtual bool isAvailable() const = 0;
  // Queues again what an earlier run left unfinished (the processing queue only).
  virtual asio::awaitable<void> resumeIncompleteWork() { co_return; }
  // The quit's first step: the service starts no new work and asks the work under way to stop,
  // without waiting for it (prepareForTermination does).
  virtual asio::awaitable<void> stopStartingWork() { co_return; }
  // Lets the service stop its background work before the process ends.
  virtual asio::awaitable<void> prepareForTermination() { co_return; }
  // A "name=value" field `murmory status` shows after the service's own (the AI model's state);
  // empty: none. The value holds no blank.
  virtual std::string statusField() const { return {}; }
  // A phrase `murmory status` ends with, after "; " (it may hold blanks); empty: none.
  virtual std::string statusPhrase() const { return {}; }
  // Starts installing the service's downloadable model; the install goes on in the background (the
  // AI service's local model, the transcription engine's speech models). Answers once the install
  // is under way, or with why it failed when it fails at once (offline, no space).
  virtual asio::awaitable<ShellReply> installModel() {
    co_return ShellReply::refused("the " + name() + " has no model to install");
  }
  // Says which models the service needs and how far each is, through `reply`, maybe later.
  virtual void describeModels(std::function<void(ShellReply)> reply) {
    reply(ShellReply::refused("the " + name() + " has no models to show"));
  }
  // Stops the model download under way.
  virtual ShellReply cancelModelInstall() { return ShellReply::refused("the " + name() + " has no model download to stop"); }
};

// A service this build does not have yet.
class MissingBackgroundService final : public BackgroundService {
 public:
  explicit MissingBackgroundService(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool isAvailable() const override { return false; }
  asio::awaitable<void> resumeIncompleteWork() override;
  asio::awaitable<ShellReply> installModel() override { co_return missing(); }
  void describeModels(std::function<void(ShellReply)> reply) override { reply(missing()); }
  ShellReply cancelModelInstall() override { return missing(); }

 private:
  ShellReply missing() const { return ShellReply::refused("the " + name() + " is not part of this build"); }
  std::string name_;
};

}  // namespace murmory::app
