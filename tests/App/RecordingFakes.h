#pragma once
// Fakes of everything the recording coordinator and finalizer drive, and a runner for the main
// loop, shared by their tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "App/Coordinator/RecordingComposition.h"
#include "App/Coordinator/RecordingCoordinator.h"
#include "Sonvelt/CaptureError.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::app::testing {

using namespace std::chrono_literals;

// Runs the main loop until `predicate` holds or `limit` passes.
template <class P>
inline bool runUntil(P predicate, std::chrono::milliseconds limit = 10000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto& context = platform::mainContext();
  auto guard = asio::make_work_guard(context);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    context.restart();
    context.run_for(2ms);
  }
  return true;
}

// Starts `work` on the main loop; the returned flag turns true when it ended.
template <class F>
inline std::shared_ptr<std::atomic<bool>> spawn(F work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The coroutine lambda's captures live in the closure: it must outlive the coroutine.
  auto closure = std::make_shared<F>(std::move(work));
  asio::co_spawn(platform::mainContext(), (*closure)(), [done, closure](std::exception_ptr e) {
    done->store(true);
    if (e) std::rethrow_exception(e);
  });
  return done;
}

template <class F>
inline void run(F work, std::chrono::milliseconds limit = 10000ms) {
  auto done = spawn(std::move(work));
  ASSERT_TRUE(runUntil([&] { return done->load(); }, limit));
}

inline void touch(const std::filesystem::path& file, const std::string& content = "data") {
  std::ofstream(file) << content;
}

class FakeAudio : public AudioCapturing {
 public:
  explicit FakeAudio(std::filesystem::path folder) : folder_(std::move(folder)) {}
  bool isRecordingActive() override { return active; }
  void requestPermissions(bool, bool) override {
    if (permissionError) std::rethrow_exception(permissionError);
  }
  std::filesystem::path startRecording(const std::optional<std::string>& targetApp,
                                       const std::optional<std::string>& recordingName,
                                       const std::filesystem::path& outputDirectory) override {
    if (startError) std::rethrow_exception(startError);
    std::lock_guard lock(mutex);
    lastTargetApp = targetApp;
    lastName = recordingName;
    auto url = outputDirectory / (recordingName.value_or("Recording") + ".mov");
    touch(url);
    active = true;
    ++starts;
    return url;
  }
  AudioMetadata stopRecording() override {
    ++stops;
    if (stopError) std::rethrow_exception(stopError);
    if (!active) throw sonvelt::CaptureError(sonvelt::CaptureErrorCode::noActiveRecording);
    active = false;
    AudioMetadata m;
    m.duration = 12.5;
    m.fileSize = 4096;
    m.mediaTimelineOrigin = audioOrigin;
    m.writeFailure = writeFailure;
    return m;
  }
  std::optional<double> currentElapsedTime() override { return active ? std::optional<double>(3.0) : std::nullopt; }
  void insertMarker(const std::string& label) override {
    std::lock_guard lock(mutex);
    markers.push_back(label);
  }
  std::optional<platform::MediaTime> mediaTimelineOrigin() override { return audioOrigin; }
  bool isSystemPermissionDecline(const std::exception& e) override { return std::string(e.what()).find("TCC") != std::string::npos; }
  std::shared_ptr<platform::EventChannel<Event>> events() override { return channels.open(); }

  std::mutex mutex;
  std::atomic<bool> active{false};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::exception_ptr permissionError, startError, stopError;
  std::optional<std::string> lastTargetApp, lastName;
  std::vector<std::string> markers;
  std::optional<platform::MediaTime> audioOrigin;
  std::optional<sonvelt::MediaWriteFailure> writeFailure;  // in what the stop returns
  platform::EventChannels<Event> channels;

 private:
  std::filesystem::path folder_;
};

class FakeScreen : public ScreenRecording {
 public:
  std::vector<CandidateWindow> getCandidateWindows(const std::string&) override {
    ++listings;
    return candidates;
  }
  std::optional<std::string> getMeetingWindowTitle(const std::string&) override { return title; }
  std::vector<std::string> windowTitles(const std::string&) override { return titles; }
  std::filesystem::path startRecordingWindow(std::uint32_t windowId, const std::string&,
                                             const std::filesystem::path& outputDirectory,
                                             const std::optional<std::string>& baseFilename) override {
    filmedWindow = windowId;
    return begin(outputDirectory, baseFilename);
  }
  std::filesystem::path startRecording(const std::string&, const std::filesystem::path& outputDirectory,
                                       const std::optional<std::string>& baseFilename) override {
    ++automaticStarts;
    if (!clearWindow) throw sonvelt::RecorderError(sonvelt::RecorderErrorCode::windowNotFound);
    return begin(outputDirectory, baseFilename);
  }
  VideoMetadata stopRecording() override {
    ++stopCalls;
    if (hang) releaseStop.get_future().wait();
    VideoMetadata m;
    m.duration = 12;
    m.frameCount = 360;
    m.mediaTimelineOrigin = videoOrigin;
    return m;
  }
  std::shared_ptr<platform::EventChannel<Event>> events() override { return channels.open(); }

  std::filesystem::path begin(const std::filesystem::path& dir, const std::optional<std::string>& base) {
    if (startGate) startGate->get_future().wait();
    auto url = dir / (base.value_or("Recording") + "_video.mov");
    touch(url);
    ++videoStarts;
    return url;
  }

  std::vector<CandidateWindow> candidates;
  std::optional<std::string> title;
  std::vector<std::string> titles;
  bool clearWindow = true;
  bool hang = false;
  std::promise<void> releaseStop;
  std::shared_ptr<std::promise<void>> startGate;  // holds a capture start until set
  std::optional<platform::MediaTime> videoOrigin;
  std::atomic<int> listings{0}, automaticStarts{0}, videoStarts{0}, stopCalls{0};
  std::atomic<std::uint32_t> filmedWindow{0};
  platform::EventChannels<Event> channels;
};

class FakeRows : public RecordingRowStore {
 public:
  std::int64_t saveRecording(const std::string& title, platform::Date, double duration, const std::filesystem::path& fileURL,
                             std::int64_t, const std::optional<std::string>& appName,
                             const std::optional<std::string>& meetingPlatform,
                             std::optional<double> audioLeadTime) override {
    if (saveGate.valid()) saveGate.wait();
    std::lock_guard lock(mutex);
    if (saveFails) throw std::runtime_error("disk I/O error");
    Row row{++nextId, title, duration, fileURL, appName, meetingPlatform, audioLeadTime};
    rows.push_back(row);
    log.push_back("row");
    return row.id;
  }
  void saveMeetingRoster(std::int64_t, const db::MeetingRosterRecord& record) override {
    std::lock_guard lock(mutex);
    log.push_back("roster");
    if (rosterFails) throw std::runtime_error("roster");
    rosters.push_back(record);
  }
  void saveCalendarEvent(std::int64_t, const db::RecordingCalendarEvent& event) override {
    std::lock_guard lock(mutex);
    log.push_back("calendar");
    events.push_back(event);
  }
  void saveNotes(const std::vector<db::NewRecordingNote>& notes, std::int64_t) override {
    std::lock_guard lock(mutex);
    log.push_back("notes");
    savedNotes += notes.size();
  }
  struct Row {
    std::int64_t id;
    std::string title;
    double duration;
    std::filesystem::path fileURL;
    std::optional<std::string> appName, meetingPlatform;
    std::optional<double> audioLeadTime;
  };
  std::mutex mutex;
  std::vector<Row> rows;
  std::vector<std::string> log;
  std::vector<db::MeetingRosterRecord> rosters;
  std::vector<db::RecordingCalendarEvent> events;
  std::size_t savedNotes = 0;
  std::int64_t nextId = 0;
  bool saveFails = false, rosterFails = false;
  std::shared_future<void> saveGate;  // holds row saves until set
};

class FakeMuxer : public VideoMuxing {
 public:
  enum class Behaviour { succeed, timedOut, noProgress, hang };
  void markPending(const std::filesystem::path& videoURL, double lead) override {
    if (markFails) throw sonvelt::MuxerError::invalidAudioLeadTime();
    marked.emplace_back(videoURL, lead);
  }
  asio::awaitable<void> muxInPlace(std::filesystem::path videoURL, std::filesystem::path, double lead) override {
    ++running;
    order.push_back(videoURL.filename().string());
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{running};
    leads.push_back(lead);
    co_await platform::sleepFor(delay);
    switch (behaviour) {
      case Behaviour::succeed:
        co_return;
      case Behaviour::timedOut:
        throw sonvelt::MuxerError::timedOut("export");
      case Behaviour::noProgress:
        throw sonvelt::MuxerError::noProgress("export");
      case Behaviour::hang:
        co_await platform::sleepFor(std::chrono::hours(1));
        co_return;
    }
  }
  Behaviour behaviour = Behaviour::succeed;
  std::chrono::milliseconds delay{0};
  bool markFails = false;
  std::vector<std::pair<std::filesystem::path, double>> marked;
  std::vector<double> leads;
  std::vector<std::string> order;
  std::atomic<int> running{0};
};

class FakeNotifier : public FinalizeNotifying {
 public:
  void recordingDidSave(std::int64_t id) override { log.push_back("saved " + std::to_string(id)); }
  void videoDidFinalize(std::int64_t id, std::string_view outcome) override {
    log.push_back("video " + std::to_string(id) + " " + std::string(outcome));
  }
  void videoProcessingStarted(std::int64_t id) override { log.push_back("started " + std::to_string(id)); }
  void videoProcessingCompleted(std::int64_t id) override { log.push_back("completed " + std::to_string(id)); }
  std::vector<std::string> log;
};

// A finalizer over fakes, with its own activity record.
struct FinalizerRig {
  std::shared_ptr<FakeRows> rows = std::make_shared<FakeRows>();
  std::shared_ptr<FakeMuxer> muxer = std::make_shared<FakeMuxer>();
  std::shared_ptr<RecordedTranscriptionRequests> queue = std::make_shared<RecordedTranscriptionRequests>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  db::VideoMuxActivity activity;
  bool autoTranscribe = true;
  std::shared_ptr<RecordingFinalizer> finalizer;

  FinalizerRig() {
    RecordingFinalizer::Dependencies d;
    d.rows = rows;
    d.muxer = muxer;
    d.transcriptions = queue;
    d.notifier = notifier;
    d.activity = &activity;
    d.autoTranscribe = [this] { return autoTranscribe; };
    finalizer = RecordingFinalizer::create(std::move(d));
  }
};

}  // namespace murmory::app::testing
