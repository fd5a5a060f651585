// Post-recording work as the application composes it: a saved recording queued by the finalizer is
// transcribed, stored and announced, and its AI generation comes last; missing models, failures and
// deletions end cleanly; work left by the last run waits for the handlers.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "App/Processing/LiveAIServices.h"
#include "Database/SearchStore.h"
#include "App/Processing/PostRecordingProcessing.h"
#include "Intelligence/AIService/FakeGenerationFront.h"
#include "Intelligence/AIService/FakeRAGPipeline.h"
#include "Intelligence/RAG/EmbeddingModelTable.h"
#include "Intelligence/AudioTrackTestSupport.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Intelligence/ScriptedSpeechModels.h"
#include "Intelligence/VoiceProfiles/FluidVoiceTrackReader.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceProfileLearner.h"
#include "Platform/Runtime/FakeLanguageModel.h"
#include "Platform/Runtime/FakeSpeechRuntimes.h"
#include "Platform/Runtime/Sha256.h"
#include "Platform/Runtime/NetworkMonitor.h"
#include "support/FileMode.h"
#include "support/ScopedEnv.h"
#include "Intelligence/AccountManager.h"
#include "Platform/Keychain.h"
#include "Platform/FileUtil.h"
#include "Platform/Runtime/HubClient.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Intelligence/RAG/LocalFallbackSelectionPolicy.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Intelligence/Transcription/TranscriptionResult.h"
#include "Platform/Concurrency.h"
#include "Platform/RecordingFiles.h"
#include "AIContentFakes.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "ProcessingTestSupport.h"
#include "ScriptedSpeechModelEngine.h"
#include "UI/LiveSlidesExtractionService.h"
#include "support/ScriptedSlideVideo.h"
#include "UI/CalendarLinkCandidate.h"
#include "UI/ProcessingNotifications.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::testing {
namespace {

using Engine = ai::TranscriptionEngine;
using names = std::string;

// Speech models that are there or not as the test says; asked on the worker pool.
class ScriptedSpeechModelStore final : public ai::SpeechModelInventory {
 public:
  bool isOnDisk(const ai::SpeechModel& model) const override {
    std::lock_guard lock(mutex_);
    return std::find(missing_.begin(), missing_.end(), model) == missing_.end();
  }
  void setMissing(std::vector<ai::SpeechModel> missing) {
    std::lock_guard lock(mutex_);
    missing_ = std::move(missing);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ai::SpeechModel> missing_;
};

class PostRecordingProcessingTest : public ProcessingFixture {
 protected:
  void TearDown() override {
    processing_.reset();
    ProcessingFixture::TearDown();
  }

  std::shared_ptr<ProcessingQueue> makeQueue() {
    ProcessingConfiguration configuration;
    configuration.persistenceCoalescing = 1ms;
    configuration.persistenceFile = queueFile();
    return ProcessingQueue::create(ProcessingQueue::Dependencies{context_.get_executor(), &center_, &muxes_, configuration});
  }
  fs::path queueFile() const { return temp_ / "data" / "ProcessingQueue.json"; }

  // A real AI service over this fixture's loop, settings and notifications, with a fake generation
  // front and no local compute; `adjust` may change its dependencies first.
  std::shared_ptr<ai::AIService> makeAIService(const std::function<void(ai::AIServiceDependencies&)>& adjust = {}) {
    ai::AIServiceDependencies a;
    a.executor = context_.get_executor();
    a.defaults = defaults_.get();
    a.keychain = serviceKeychain_.get();
    a.notifications = &center_;
    a.front = std::make_shared<ai::testing::FakeGenerationFront>();
    a.roots = {temp_ / "llm", temp_ / "legacy", temp_ / "models", temp_ / "hub"};
    a.localComputeAvailable = [] { return false; };
    if (adjust) adjust(a);
    return ai::AIService::create(std::move(a));
  }
  // The processing around `service`, with no transcriber; not started.
  void composeAround(std::shared_ptr<ai::AIService> service) {
    PostRecordingProcessing::Dependencies d;
    d.executor = context_.get_executor();
    d.queue = queue_;
    d.defaults = defaults_.get();
    d.center = &center_;
    d.tracker = &tracker_;
    d.aiService = std::move(service);
    processing_ = PostRecordingProcessing::create(std::move(d));
  }

  // Composes the processing with `transcribe` in place of the engine, needing `required` of the
  // scripted model store; not started. `adjust` may change the dependencies first.
  void compose(TranscriptionDispatch::Transcribe transcribe, std::vector<ai::SpeechModel> required = {},
               const std::function<void(PostRecordingProcessing::Dependencies&)>& adjust = {}) {
    queue_ = makeQueue();
    PostRecordingProcessing::Dependencies d;
    d.executor = context_.get_executor();
    d.queue = queue_;
    d.transcribe = std::move(transcribe);
    d.requiredSpeechModels = [required](std::optional<ai::TranscriptionProvider>) { return required; };
    d.speechModelInventory = models_;
    d.network = network_;
    d.speechModelEngine = speechEngine_;
    d.keychain = keychain_;
    d.defaults = defaults_.get();
    d.center = &center_;
    d.tracker = &tracker_;
    d.scheduleVoiceLearning = [this](std::int64_t recordingId, const fs::path&,
                                     const std::optional<ai::MeetingRosterTimeline>& roster,
                                     const std::vector<ai::VoiceLearningSpans::MicSpeech>& speech) {
      learning_.push_back({recordingId, roster.has_value(), speech});
    };
    if (adjust) adjust(d);
    processing_ = PostRecordingProcessing::create(std::move(d));
  }
  // Starts the processing as the shell does: the AI service then starts, or is left off (as here,
  // where there is none), and the AI generation waiting for it goes on. `startAI` false leaves
  // it waiting.
  void start(bool startAI = true) {
    await(processing_->start(database_));
    if (startAI) processing_->skipAIServiceStart();
  }

  static Engine::TranscriptionResult saying(const std::string& text) {
    Engine::TranscriptionResult result;
    Engine::Segment line;
    line.start = 0.5;
    line.end = 2.0;
    line.text = text;
    line.speaker = Engine::Speaker::user();
    line.confidence = 0.9f;
    result.segments.push_back(line);
    result.text = text;
    result.language = "en";
    return result;
  }

  void queueSaved(std::int64_t id) {
    await(processing_->transcriptions()->queueTranscription(id, database_->getRecording(id).fileURL));
  }
  bool idle() { return await(queue_->getStatus()).isIdle(); }

  // Between the cases of a table: the queue's last write lands before its file goes, or the next
  // case's queue would restore what this one left.
  void startOver() {
    processing_.reset();
    await(queue_->flushPendingWrites());
    fs::remove(queueFile());
  }

  struct Learning {
    std::int64_t recordingId = 0;
    bool roster = false;
    std::vector<ai::VoiceLearningSpans::MicSpeech> speech;
  };
  std::vector<Learning> learning_;  // what the dispatch queued for the voice-profile learner
  std::shared_ptr<ScriptedSpeechModelStore> models_ = std::make_shared<ScriptedSpeechModelStore>();
  std::map<std::int64_t, fs::path> files_;
  ai::NetworkPathMonitor* network_ = nullptr;
  std::shared_ptr<SpeechModelOperations::Engine> speechEngine_;
  std::shared_ptr<platform::Keychain> keychain_;
  ui::ProcessingTracker tracker_;
  std::shared_ptr<ProcessingQueue> queue_;
  std::unique_ptr<platform::Keychain> serviceKeychain_ = platform::makeMemoryKeychain();
  std::shared_ptr<PostRecordingProcessing> processing_;
};

TEST_F(PostRecordingProcessingTest, ASavedRecordingIsTranscribedStoredAnnouncedAndItsAIGenerationComesLast) {
  std::vector<fs::path> heard;
  compose([&](const Engine::TranscriptionRequest& request, std::stop_token) {
    heard.push_back(request.audioURL);
    auto result = saying("hello world this is a test");
    result.microphoneSpeech = {{0, 0.5, 2.0}};
    return result;
  });
  auto& started = record(names(ui::notifications::processingDidStart));
  auto& completed = record(names(ui::notifications::processingDidComplete));
  auto& updated = record(names(ui::notifications::recordingContentDidUpdate));
  LogCapture logs;
  start();
  auto id = addRecording();
  queueSaved(id);
  runUntil([&] { return logs.contains("App", "AI generation handler completed for recording " + std::to_string(id)); });

  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], database_->getRecording(id).fileURL);
  auto transcript = database_->getTranscript(id);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->fullText, "hello world this is a test");
  auto segments = database_->getSegments(transcript->id);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "hello world this is a test");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0].text("type"), std::optional<std::string>("transcription"));
  ASSERT_FALSE(completed.empty());
  EXPECT_EQ(completed[0].text("type"), std::optional<std::string>("transcription"));
  EXPECT_FALSE(completed[0].text("error"));
  ASSERT_FALSE(updated.empty());
  EXPECT_EQ(updated[0].text("type"), std::optional<std::string>("transcript"));
  // No AI service here: the generation says why and leaves the recording as it was.
  EXPECT_EQ(logs.countStartingWith("AIContent", "Skipping auto-generation for recording " + std::to_string(id)), 1u);
  EXPECT_FALSE(database_->getRecording(id).summary);
  // Learning is queued once, with no roster (none was kept) and the microphone's speech.
  ASSERT_EQ(learning_.size(), 1u);
  EXPECT_EQ(learning_[0].recordingId, id);
  EXPECT_FALSE(learning_[0].roster);
  EXPECT_EQ(learning_[0].speech, (std::vector<ai::VoiceLearningSpans::MicSpeech>{{0, 0.5, 2.0}}));
  runUntil([&] { return idle(); });
}

TEST_F(PostRecordingProcessingTest, AMeetingsVideoGoesToSlideExtractionAndItsKeyScreensAreScoredBeforeAIGeneration) {
  compose([](const Engine::TranscriptionRequest&, std::stop_token) { return saying("we review the roadmap slides"); });
  // The slide pipeline reads a scripted video: three slides over a minute.
  auto video = std::make_shared<murmory::testing::ScriptedSlideVideo>();
  video->durationMs = 60000;
  video->slideAt = [](std::int64_t ms) { return static_cast<int>(ms / 20000) + 1; };
  const auto configuration = ai::SlidesConfiguration::standard;
  auto job = std::make_shared<ai::SlideExtractionJob>(
      configuration, ai::ScreenCaptureConfiguration::standard(), database_,
      ai::SlideImageStore(temp_ / "Murmory" / "Slides", configuration), std::nullopt,
      std::make_shared<murmory::testing::ScriptedSampler>(video), std::make_shared<murmory::testing::ScriptedRecognizer>(),
      std::make_shared<murmory::testing::ScriptedInspector>(), std::make_shared<murmory::testing::ScriptedRectangleDetector>());
  std::vector<std::string> events;
  std::mutex eventsMutex;
  ui::LiveSlidesExtractionService::Dependencies sd;
  sd.executor = context_.get_executor();
  sd.database = database_;
  sd.job = job;
  sd.recordingsFolder = temp_ / "Recordings";
  sd.labelScreenCaptures = [&](std::int64_t id) -> asio::awaitable<std::int64_t> {
    std::lock_guard lock(eventsMutex);
    events.push_back("label " + std::to_string(id));
    co_return 0;
  };
  sd.aiEnabled = [] { return true; };
  sd.extractionStored = [&](std::int64_t id) {
    std::lock_guard lock(eventsMutex);
    events.push_back("stored " + std::to_string(id));
  };
  auto slides = ui::LiveSlidesExtractionService::make(std::move(sd));
  processing_->useSlides(slides);
  start();
  auto startSweep = [slides] { slides->start(); };
  await(platform::offload(std::move(startSweep)));

  // A meeting (it has a platform) whose window video is finished beside its audio.
  const auto audio = temp_ / "Recordings" / "Review.m4a";
  std::ofstream(audio) << "audio";
  std::ofstream(platform::recordingVideoFile(audio)) << "video";
  const auto id = database_->saveRecording("Review", std::chrono::system_clock::now(), 60, audio, 5,
                                           std::string("zoom.us"), std::string("zoom"), std::nullopt, false);
  LogCapture logs;
  queueSaved(id);
  runUntil([&] { return logs.contains("App", "AI generation handler completed for recording " + std::to_string(id)); });
  runUntil([&] { return idle(); });
  auto waitForSlides = [slides, id] { slides->waitForSlideExtraction(id, {}); };
  await(platform::offload(std::move(waitForSlides)));

  EXPECT_EQ(database_->slides(id).size(), 3u) << ::testing::PrintToString(logs.messages("Slides"));
  std::lock_guard lock(eventsMutex);
  // The transcription's scoring queued captions; the stored extraction handed the recording to the
  // key details.
  const auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
  EXPECT_TRUE(has("label " + std::to_string(id))) << ::testing::PrintToString(events);
  EXPECT_TRUE(has("stored " + std::to_string(id))) << ::testing::PrintToString(events);
}

TEST_F(PostRecordingProcessingTest, TheLinkedCalendarEventsPeopleReachTheEngineAsHintsWithoutTheUser) {
  std::map<fs::path, std::vector<std::string>> hints;
  compose([&](const Engine::TranscriptionRequest& request, std::stop_token) {
    hints[request.audioURL] = request.attendeeHints;
    return saying("hello");
  });
  ai::UserIdentity("Dana Whitfield", {}, "").save(*defaults_);
  LogCapture logs;
  start();
  const auto linked = addRecording();
  const auto unlinked = addRecording();
  ui::CalendarMeeting meeting;
  meeting.id = "review@1700000000";
  meeting.title = "Design review";
  meeting.organizer = ui::CalendarAttendee{"Priya Nair", "priya@example.com"};
  meeting.attendees = {{"Dana Whitfield", "dana@example.com"},
                       {std::nullopt, "ops@example.com"},
                       {"Room 4", "room4@example.com", ui::CalendarAttendee::Kind::room},
                       {"Tomás Ortega", "tomas@example.com"}};
  ASSERT_TRUE(database_->saveRecordingCalendarEvent(
      linked, ui::recordingEvent(meeting, db::CalendarEventLinkKind::time, std::chrono::system_clock::now()), false));
  for (auto id : {linked, unlinked}) {
    queueSaved(id);
    runUntil([&] { return logs.contains("App", "AI generation handler completed for recording " + std::to_string(id)); });
  }

  EXPECT_EQ(hints[database_->getRecording(linked).fileURL], (std::vector<std::string>{"Priya Nair", "Tomás Ortega"}));
  ASSERT_TRUE(hints.contains(database_->getRecording(unlinked).fileURL));
  EXPECT_TRUE(hints[database_->getRecording(unlinked).fileURL].empty());
  // The people are personal: no log line names them.
  for (const auto& record : logs.records())
    for (const char* name : {"Priya", "Tomás", "Dana", "example.com"})
      EXPECT_EQ(record.message.find(name), std::string::npos) << record.message;
  runUntil([&] { return idle(); });
}

TEST_F(PostRecordingProcessingTest, MissingModelsDecideWhetherTheRecordingWaits) {
  struct Case {
    const char* name;
    std::vector<ai::SpeechModel> missing;
    bool transcribed;
  };
  const std::vector<ai::SpeechModel> whisper = {ai::SpeechModel::whisper("small.en"), ai::SpeechModel::speakerSeparation()};
  const std::vector<Case> cases = {
      {"speaker separation only: transcribed without it", {ai::SpeechModel::speakerSeparation()}, true},
      {"the recognizer's model: waits", whisper, false},
  };
  auto& completed = record(names(ui::notifications::processingDidComplete));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    models_->setMissing(c.missing);
    compose(
        [&](const Engine::TranscriptionRequest&, std::stop_token) {
          ++runs;
          return saying("hello");
        },
        whisper);
    completed.clear();
    start();
    auto id = addRecording();
    queueSaved(id);
    runUntil([&] { return !completed.empty(); });
    runUntil([&] { return idle(); });
    EXPECT_EQ(runs, c.transcribed ? 1 : 0);
    EXPECT_EQ(database_->getTranscript(id).has_value(), c.transcribed);
    EXPECT_FALSE(completed.front().text("error"));
    EXPECT_EQ(processing_->speechModelDownloads()->waitingRecordings().size(), c.transcribed ? 0u : 1u);
    startOver();
  }
}

// The first recording waits; once the models are there the next transcription finds them ready
// and takes the waiting one along, so both are transcribed, each once.
TEST_F(PostRecordingProcessingTest, AWaitingRecordingGoesWithTheNextTranscriptionThatFindsTheModels) {
  const std::vector<ai::SpeechModel> whisper = {ai::SpeechModel::whisper("small.en")};
  std::map<std::int64_t, int> runs;
  std::map<std::int64_t, std::optional<ai::TranscriptionProvider>> providers;
  models_->setMissing(whisper);
  compose(
      [&](const Engine::TranscriptionRequest& request, std::stop_token) {
        for (const auto& [id, file] : files_) {
          if (file != request.audioURL) continue;
          ++runs[id];
          providers[id] = request.provider;
        }
        return saying("hello");
      },
      whisper);
  start();
  const auto waiting = addRecording();
  files_[waiting] = database_->getRecording(waiting).fileURL;
  // Asked for by the user with a recognizer of their choice: that choice does not outlive the wait.
  await(queue_->queueTranscription(waiting, files_[waiting], true, std::string("gemini-cloud")));
  runUntil([&] { return processing_->speechModelDownloads()->waitingRecordings().size() == 1; });
  runUntil([&] { return idle(); });

  models_->setMissing({});
  const auto next = addRecording("Standup");
  files_[next] = database_->getRecording(next).fileURL;
  auto& answers = record(names(ui::notifications::processingStatusResponse));
  queueSaved(next);
  runUntil([&] { return database_->getTranscript(waiting).has_value() && database_->getTranscript(next).has_value(); });
  runUntil([&] { return idle(); });
  EXPECT_EQ(runs[waiting], 1);
  EXPECT_EQ(runs[next], 1);
  EXPECT_EQ(providers[waiting], std::nullopt);  // an automatic job with the configured recognizer
  EXPECT_TRUE(processing_->speechModelDownloads()->waitingRecordings().empty());
  ASSERT_EQ(answers.size(), 1u);  // the waiting one is being transcribed now
  EXPECT_EQ(answers.front().integer("recordingId"), waiting);
  EXPECT_EQ(answers.front().boolean("isTranscribing"), std::optional<bool>(true));
}

// `murmory models download` offline answers at once and leaves the waiting recordings waiting;
// the status says what is missing.
TEST_F(PostRecordingProcessingTest, ADownloadAskedForOfflineIsRefusedAtOnce) {
  const std::vector<ai::SpeechModel> whisper = {ai::SpeechModel::whisper("small.en")};
  models_->setMissing(whisper);
  ai::NetworkPathMonitor offline(std::make_shared<platform::FakeNetworkMonitor>(platform::NetworkStatus{false, false}));
  network_ = &offline;
  compose([](const Engine::TranscriptionRequest&, std::stop_token) { return saying("hello"); }, whisper);
  start();
  const auto id = addRecording();
  queueSaved(id);
  runUntil([&] { return processing_->speechModelDownloads()->waitingRecordings().size() == 1; });
  const auto reply = await(processing_->engineService()->installModel());
  EXPECT_FALSE(reply.accepted);
  EXPECT_EQ(reply.text, "offline");
  EXPECT_EQ(processing_->speechModelDownloads()->waitingRecordings().size(), 1u);
  std::optional<ShellReply> described;
  processing_->engineService()->describeModels([&](ShellReply r) { described = r; });
  runUntil([&] { return described.has_value(); });
  EXPECT_EQ(described->text, "Whisper model small.en: missing, 487 MB");
  EXPECT_EQ(processing_->engineService()->statusField(), "speech-models=missing");
  EXPECT_FALSE(processing_->engineService()->cancelModelInstall().accepted);  // nothing runs
}

// The engine follows the transcription settings, changed in the app or by hand in the settings
// file, and writes nothing back into them.
TEST_F(PostRecordingProcessingTest, TranscriptionSettingsReachTheEngineAlsoWhenTheFileIsEditedByHand) {
  keychain_ = platform::makeMemoryKeychain();
  auto engine = std::make_shared<ScriptedSpeechModelEngine>(*defaults_, *keychain_);
  speechEngine_ = engine;
  compose([](const Engine::TranscriptionRequest&, std::stop_token) { return saying("hello"); });
  start();
  defaults_->setText("transcriptionProvider", "deepgram");
  runUntil([&] { return engine->currentConfig().provider == ai::TranscriptionProvider::deepgram; });

  // An edit of the file by another program.
  auto settings = nlohmann::json::parse(platform::readFile(temp_ / "settings.json"));
  settings["whisperModel"] = "base.en";
  platform::writeFileAtomically(temp_ / "settings.json", settings.dump());
  runUntil([&] { return engine->currentConfig().whisperModel == "base.en"; });
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  runUntil([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(engine->sets.load(), 2);
  EXPECT_EQ(nlohmann::json::parse(platform::readFile(temp_ / "settings.json")), settings) << "nothing written back";
}

// A deleted recording is no longer waited for.
TEST_F(PostRecordingProcessingTest, DeletingAWaitingRecordingTakesItOffTheList) {
  const std::vector<ai::SpeechModel> whisper = {ai::SpeechModel::whisper("small.en")};
  models_->setMissing(whisper);
  compose([](const Engine::TranscriptionRequest&, std::stop_token) { return saying("hello"); }, whisper);
  start();
  const auto id = addRecording();
  queueSaved(id);
  runUntil([&] { return processing_->speechModelDownloads()->waitingRecordings().size() == 1; });
  center_.post(names(ui::notifications::recordingDidDelete), {{"recordingId", id}});
  runUntil([&] { return processing_->speechModelDownloads()->waitingRecordings().empty(); });
}

TEST_F(PostRecordingProcessingTest, AFailedTranscriptionIsReportedAndQueuesNoAIGeneration) {
  compose([](const Engine::TranscriptionRequest&, std::stop_token) -> Engine::TranscriptionResult {
    throw Engine::TranscriptionError::appleSpeechError("the recognizer gave up");
  });
  auto& completed = record(names(ui::notifications::processingDidComplete));
  LogCapture logs;
  start();
  auto id = addRecording();
  queueSaved(id);
  runUntil([&] { return !completed.empty(); });
  runUntil([&] { return idle(); });
  auto error = completed.front().text("error");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("the recognizer gave up"), std::string::npos) << *error;
  EXPECT_FALSE(database_->getTranscript(id));
  EXPECT_EQ(logs.countStartingWith("App", "Auto-transcription failed for recording " + std::to_string(id)), 1u);
  EXPECT_FALSE(logs.contains("App", "AI generation handler called for recording " + std::to_string(id)));
  EXPECT_TRUE(learning_.empty());
}

TEST_F(PostRecordingProcessingTest, AStatusQuestionIsAnsweredAndDeletingTheRecordingStopsItsTranscription) {
  std::atomic<bool> running{false}, sawStop{false};
  auto& answers = record(names(ui::notifications::processingStatusResponse));
  auto ask = [&](std::int64_t id) {
    answers.clear();
    center_.post(names(ui::notifications::processingStatusRequested), {{"recordingId", id}});
    runUntil([&] { return !answers.empty(); });
    EXPECT_EQ(answers.front().integer("recordingId"), id);
    return answers.front().boolean("isTranscribing");
  };
  compose([&](const Engine::TranscriptionRequest&, std::stop_token stop) {
    running = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    sawStop = true;
    return saying("too late");
  });
  start();
  auto id = addRecording();
  queueSaved(id);
  runUntil([&] { return running.load(); });
  EXPECT_EQ(ask(id), std::optional<bool>(true));
  center_.post(names(ui::notifications::recordingDidDelete), {{"recordingId", id}});
  runUntil([&] { return sawStop.load(); });
  runUntil([&] { return idle(); });
  EXPECT_FALSE(database_->getTranscript(id));
  EXPECT_EQ(ask(id), std::optional<bool>(false));
}

TEST_F(PostRecordingProcessingTest, DoingItAgainKeepsTheOldTranscriptUntilTheNewOneReplacesIt) {
  struct Case {
    const char* name;
    bool secondRunFails;
    const char* kept;
  };
  auto& completed = record(names(ui::notifications::processingDidComplete));
  for (const auto& c : {Case{"the new run succeeds", false, "second"}, Case{"the new run fails", true, "first"}}) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    std::vector<bool> userInitiated;
    compose([&](const Engine::TranscriptionRequest&, std::stop_token) {
      if (++runs == 2 && c.secondRunFails) throw Engine::TranscriptionError::transcriptionFailed();
      return saying(runs == 1 ? "first" : "second");
    });
    completed.clear();
    start();
    auto id = addRecording();
    queueSaved(id);
    // The queue lets go of the recording just after its completion is posted; a request to do it
    // again before that is ignored as a duplicate.
    runUntil([&] { return completed.size() == 1 && idle(); });
    const auto url = database_->getRecording(id).fileURL;
    // Not a request: no audio file named.
    center_.post(names(ui::notifications::transcriptionRequested), {{"recordingId", id}, {"retranscribe", true}});
    center_.post(names(ui::notifications::transcriptionRequested),
                 {{"recordingId", id}, {"audioURL", url}, {"retranscribe", true}, {"provider", std::string("no-such")}});
    runUntil([&] { return completed.size() == 2; });
    runUntil([&] { return idle(); });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(database_->getTranscript(id)->fullText, c.kept);
    auto all = database_->searchTranscriptSegments("first", std::nullopt, 10);
    EXPECT_EQ(all.size(), c.secondRunFails ? 1u : 0u);
    startOver();
  }
}

TEST_F(PostRecordingProcessingTest, WorkLeftByTheLastRunWaitsForTheHandlersThenRuns) {
  auto id = addRecording();
  {
    auto earlier = makeQueue();
    await(earlier->queueTranscription(id, database_->getRecording(id).fileURL, true, std::nullopt));
    await(earlier->flushPendingWrites());
  }
  int runs = 0;
  compose([&](const Engine::TranscriptionRequest&, std::stop_token) {
    ++runs;
    return saying("restored");
  });
  // Before the database opens nothing runs, and nothing is dropped.
  context_.restart();
  context_.run_for(50ms);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(idle());
  start();
  runUntil([&] { return database_->getTranscript(id).has_value(); });
  EXPECT_EQ(runs, 1);
  runUntil([&] { return idle(); });
}

// A launch: a transcribed recording still lacks its summary, and another's generation comes back
// from the queue's file. Both wait for the AI service to start (asked before, it would answer that
// no model is set up, and each would be skipped and counted done); once it has started they run.
TEST_F(PostRecordingProcessingTest, UnfinishedAIGenerationWaitsForTheAIServiceToStart) {
  const auto lacking = addRecording(), restored = addRecording();
  for (auto id : {lacking, restored}) database_->saveTranscript(id, "we agreed on the plan for the next quarter", "en", 1, {});
  {
    auto earlier = makeQueue();
    await(earlier->queueAIGeneration(restored));
    await(earlier->flushPendingWrites());
  }
  auto ai = std::make_shared<FakeAIService>();
  ai->readiness = AIServicing::Readiness::unavailable;  // not started yet
  auto generation = std::make_shared<FakeGeneration>();
  generation->summaries = {"We agreed on the plan.", "We agreed on the plan."};
  compose([](const Engine::TranscriptionRequest&, std::stop_token) { return saying("unused"); }, {},
          [&](PostRecordingProcessing::Dependencies& d) {
            d.aiServicing = ai;
            d.generation = generation;
          });
  LogCapture logs;
  start(false);
  await(processing_->resumeIncompleteWork(true, true, false));
  context_.restart();
  context_.run_for(100ms);
  EXPECT_EQ(logs.countStartingWith("AIContent", "Skipping auto-generation"), 0u);
  EXPECT_EQ(logs.countStartingWith("ProcessingQueue", "Queued AI generation"), 0u);

  ai->readiness = AIServicing::Readiness::ready;
  await(processing_->initializeAIService());
  const auto completed = [&](std::int64_t id) {
    return logs.contains("ProcessingQueue", "Completed AI generation for recording " + std::to_string(id));
  };
  runUntil([&] { return completed(lacking) && completed(restored); });
  runUntil([&] { return idle(); });
  for (auto id : {lacking, restored}) EXPECT_EQ(database_->getRecording(id).summary, "We agreed on the plan.");
  EXPECT_EQ(logs.countStartingWith("AIContent", "Skipping auto-generation"), 0u);
}

// Started without a model, the service can generate nothing: the recordings are not queued to be
// skipped one by one, one line says how many wait, and a library needing nothing logs nothing.
TEST_F(PostRecordingProcessingTest, WithoutAModelUnfinishedAIGenerationIsNotQueued) {
  auto ai = std::make_shared<FakeAIService>();
  ai->readiness = AIServicing::Readiness::unavailable;
  compose([](const Engine::TranscriptionRequest&, std::stop_token) { return saying("unused"); }, {},
          [&](PostRecordingProcessing::Dependencies& d) { d.aiServicing = ai; });
  start(false);
  {
    LogCapture logs;
    await(processing_->resumeIncompleteWork(true, true, false));
    await(processing_->initializeAIService());
    context_.restart();
    context_.run_for(100ms);
    EXPECT_EQ(logs.countStartingWith("ProcessingQueue", "Recordings waiting for AI generation"), 0u);
  }
  for (int i = 0; i < 3; ++i) database_->saveTranscript(addRecording(), "we agreed on the plan for the next quarter", "en", 1, {});
  compose([](const Engine::TranscriptionRequest&, std::stop_token) { return saying("unused"); }, {},
          [&](PostRecordingProcessing::Dependencies& d) { d.aiServicing = ai; });
  start(false);
  LogCapture logs;
  await(processing_->resumeIncompleteWork(true, true, false));
  await(processing_->initializeAIService());
  runUntil([&] { return logs.countStartingWith("ProcessingQueue", "Recordings waiting for AI generation") == 1; });
  EXPECT_TRUE(logs.contains("ProcessingQueue", "Recordings waiting for AI generation until an AI model is ready: 3 (no model)"));
  EXPECT_EQ(logs.countStartingWith("ProcessingQueue", "Queued AI generation"), 0u);
  EXPECT_EQ(logs.countStartingWith("AIContent", "Skipping auto-generation"), 0u);
}

// A model that becomes ready while the application runs (installed, placed and activated) takes up
// the recordings that waited for one, without a relaunch.
TEST_F(PostRecordingProcessingTest, RecordingsThatWaitForAModelAreQueuedOnceOneIsReady) {
  auto ai = std::make_shared<FakeAIService>();
  ai->readiness = AIServicing::Readiness::unavailable;
  compose([](const Engine::TranscriptionRequest&, std::stop_token) { return saying("unused"); }, {},
          [&](PostRecordingProcessing::Dependencies& d) {
            d.aiServicing = ai;
            d.configuration.modelReadinessPollInterval = 5ms;
          });
  for (int i = 0; i < 2; ++i) database_->saveTranscript(addRecording(), "we agreed on the plan for the next quarter", "en", 1, {});
  start(false);
  LogCapture logs;
  await(processing_->resumeIncompleteWork(true, true, false));
  await(processing_->initializeAIService());
  runUntil([&] { return logs.countStartingWith("ProcessingQueue", "Recordings waiting for AI generation") == 1; });
  EXPECT_EQ(logs.countStartingWith("ProcessingQueue", "Queued AI generation"), 0u);
  // An install under way, which fails: no model was ready (the log once said one was, and queued them).
  ai->readiness = AIServicing::Readiness::preparing;
  const auto polled = ai->readinessReads.load();
  runUntil([&] { return ai->readinessReads.load() > polled + 2; });
  ai->readiness = AIServicing::Readiness::unavailable;
  runUntil([&] { return ai->readinessReads.load() > polled + 4; });
  EXPECT_FALSE(logs.contains("ProcessingQueue", "An AI model is ready: the recordings that waited for one are queued"));
  EXPECT_EQ(logs.countStartingWith("ProcessingQueue", "Queued AI generation"), 0u);
  ai->readiness = AIServicing::Readiness::ready;
  runUntil([&] { return logs.countStartingWith("ProcessingQueue", "Queued AI generation") == 2; });
  EXPECT_TRUE(logs.contains("ProcessingQueue", "An AI model is ready: the recordings that waited for one are queued"));
}

// A text-embedding model that came onto the disk after the launch (placed by hand) is taken up by
// `murmory ai install`: chat comes up on it, nothing is downloaded, and a second install is refused.
TEST_F(PostRecordingProcessingTest, AnInstallBringsChatUpOnAnEmbeddingModelPlacedAfterTheLaunch) {
  queue_ = makeQueue();
  ai::EmbeddingModelEntry embedding = ai::standardEmbeddingModel();
  const std::string weights = "embedding weights placed by hand";
  embedding.bytes = weights.size();
  embedding.sha256 = platform::Sha256::hex(weights);  // the model is held to its pin by its bytes
  auto pipeline = std::make_shared<ai::testing::ScriptedRAGPipeline>(context_.get_executor());
  auto embeddings = std::make_shared<ai::testing::ScriptedEmbeddingEngine>();
  std::shared_ptr<ai::AIService> service;
  service = makeAIService([&](ai::AIServiceDependencies& a) {
    a.embeddingModel = embedding;
    a.downloadTable = {};  // nothing can be fetched
    auto roots = a.roots;
    a.retrieval.makeEmbeddingEngine = [roots, embedding, embeddings]() -> std::shared_ptr<ai::EmbeddingEngine> {
      if (!ai::resolveEmbeddingModelFile(roots, embedding)) throw std::runtime_error(std::string(ai::missingEmbeddingModelMessage));
      return embeddings;
    };
    a.retrieval.makePipeline = [pipeline](auto&&...) -> std::shared_ptr<ai::RAGPipeline> { return pipeline; };
  });
  composeAround(service);
  ai::AIConfig gemini = ai::AIConfig::defaults();
  gemini.provider = ai::Provider::gemini;
  gemini.geminiKey = "g-key";
  await(service->applyConfig(gemini));
  await(service->initialize());
  auto background = processing_->aiServiceService();
  EXPECT_EQ(background->statusPhrase(), "chat: off, " + std::string(ai::missingEmbeddingModelMessage));

  const auto folder = *ai::LocalModelFiles(service->modelFiles().roots(), {{embedding.id, embedding.source}}).downloadFolder(embedding.id);
  fs::create_directories(folder);
  platform::writeFileAtomically(folder / embedding.source.file, weights);
  platform::writeModelManifest(folder, {embedding.source.repository, embedding.source.revision, std::string(40, 'a'),
                                        {{embedding.source.file, weights.size(), embedding.sha256, std::nullopt}}});
  const auto answer = await(background->installModel());
  EXPECT_TRUE(answer.accepted) << answer.text;
  EXPECT_EQ(answer.text, "starting chat on the text-embedding model already on disk");
  runUntil([&] { return service->retrievalState().kind == ai::RetrievalState::Kind::ready; });
  EXPECT_EQ(background->statusPhrase().rfind("chat: ready", 0), 0u) << background->statusPhrase();
  EXPECT_EQ(await(background->installModel()).text, "AI already has a model: " + service->status().modelName);
  await(background->prepareForTermination());
}

TEST_F(PostRecordingProcessingTest, TheQuitsAIStepWritesTheQueuesLastChanges) {
  queue_ = nullptr;
  ProcessingConfiguration slow;
  slow.persistenceCoalescing = 300ms;  // longer than the step itself takes
  slow.persistenceFile = queueFile();
  queue_ = ProcessingQueue::create(ProcessingQueue::Dependencies{context_.get_executor(), &center_, &muxes_, slow});
  PostRecordingProcessing::Dependencies d;
  d.executor = context_.get_executor();
  d.queue = queue_;
  d.defaults = defaults_.get();
  d.center = &center_;
  d.tracker = &tracker_;
  processing_ = PostRecordingProcessing::create(std::move(d));
  auto id = addRecording();
  queueSaved(id);
  await(processing_->aiServiceService()->prepareForTermination());
  std::ifstream file(queueFile());
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"recordingId\": " + std::to_string(id)), std::string::npos) << text;
}

// `murmory ai install` reaches the AI service's own install, which is refused while AI is off and
// whose end shows in `murmory status`. The model here has no download source: nothing is fetched.
TEST_F(PostRecordingProcessingTest, TheAIModelInstallStartsOnTheServiceAndItsEndShowsInTheStatus) {
  queue_ = makeQueue();
  PostRecordingProcessing::Dependencies none;
  none.executor = context_.get_executor();
  none.queue = queue_;
  none.defaults = defaults_.get();
  none.center = &center_;
  none.tracker = &tracker_;
  auto without = PostRecordingProcessing::create(none);
  EXPECT_EQ(await(without->aiServiceService()->installModel()).text, "the AI service is not part of this build");
  EXPECT_EQ(without->aiServiceService()->statusField(), "");
  without.reset();

  composeAround(makeAIService([](ai::AIServiceDependencies& a) { a.downloadTable = {}; }));
  auto ai = processing_->aiServiceService();

  defaults_->setBoolean(ai::AISettingsStore::aiEnabledKey, false);
  auto off = await(ai->installModel());
  EXPECT_FALSE(off.accepted);
  EXPECT_EQ(off.text, "AI is switched off in the settings");
  EXPECT_EQ(ai->statusField(), "AI-model=off");

  // It fails at once, and the answer says why.
  defaults_->setBoolean(ai::AISettingsStore::aiEnabledKey, true);
  EXPECT_EQ(ai->statusField(), "AI-model=not-configured");
  auto started = await(ai->installModel());
  EXPECT_FALSE(started.accepted);
  EXPECT_EQ(started.text, "the AI model could not be installed: This model can't be downloaded.");
  EXPECT_EQ(ai->statusField(), "AI-model=install-failed");
}

// Offline, the install fails at once: the verb's answer and `murmory status` say so (the reason
// was once only in the log, as private). A model the user then places by hand is not hidden by
// what the failed download left.
TEST_F(PostRecordingProcessingTest, AnOfflineInstallSaysWhyAndAModelPlacedByHandStillCounts) {
  queue_ = makeQueue();
  const auto model = ai::ModelRegistry::supportedDefaultModel().id;
  auto service = makeAIService([&](ai::AIServiceDependencies& a) {
    a.downloadTable = {{model, {"org/model-GGUF", "model-Q4.gguf", "main"}}};
    platform::HubClientConfiguration hub;
    hub.endpoint = "http://127.0.0.1:1";  // nothing listens: no network
    a.hub = [hub] { return std::make_shared<platform::HubClient>(std::make_shared<platform::HttpClient>(), hub); };
  });
  composeAround(service);
  auto ai = processing_->aiServiceService();

  auto answer = await(ai->installModel());
  EXPECT_FALSE(answer.accepted);
  EXPECT_EQ(answer.text, "the AI model could not be installed: Network error. Check your internet connection and try again.");
  EXPECT_EQ(ai->statusField(), "AI-model=install-failed-offline");

  // The user copies a verified model folder into place.
  const auto folder = *service->modelFiles().downloadFolder(model);
  EXPECT_FALSE(fs::exists(folder / ai::LocalFallbackSelectionPolicy::downloadInProgressMarker));
  fs::create_directories(folder);
  const std::string weights = "GGUF weights placed by hand";
  platform::writeFileAtomically(folder / "model-Q4.gguf", weights);
  platform::writeModelManifest(folder, {"org/model-GGUF", "main", std::string(40, 'a'), {{"model-Q4.gguf", weights.size(), std::nullopt, std::nullopt}}});
  EXPECT_TRUE(service->modelFiles().isModelCached(model));
  EXPECT_FALSE(service->lastModelInstallFailure());
  EXPECT_EQ(ai->statusField().find("install-failed"), std::string::npos) << ai->statusField();
}

// A disk without room for the AI model's file (or one that fills while it comes in) is told as
// such: it once ended as a bare "install-failed", the hub's want of room not read as one.
TEST_F(PostRecordingProcessingTest, AnInstallWithoutRoomForTheFileIsToldAsNoSpace) {
  queue_ = makeQueue();
  const auto model = ai::ModelRegistry::supportedDefaultModel().id;
  const std::string commit(40, 'c');
  const std::string weights(200'000, 'w');
  ::murmory::testing::LoopbackServer host;
  host.routes().Get(R"(/api/models/.*)", [&](const httplib::Request&, httplib::Response& response) {
    const nlohmann::json file{{"rfilename", "model-Q4.gguf"},
                              {"size", weights.size()},
                              {"lfs", {{"sha256", platform::Sha256::hex(weights)}, {"size", weights.size()}}}};
    response.set_content(nlohmann::json{{"sha", commit}, {"siblings", {file}}}.dump(), "application/json");
  });
  host.routes().Get(R"(/org/model-GGUF/resolve/.*)", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(weights, "application/octet-stream");
  });
  host.start();
  auto service = makeAIService([&](ai::AIServiceDependencies& a) {
    a.downloadTable = {{model, {"org/model-GGUF", "model-Q4.gguf", "main"}}};
    platform::HubClientConfiguration hub;
    hub.endpoint = host.url("");
    hub.freeSpaceMargin = std::uint64_t(1) << 60;  // more than any disk holds
    a.hub = [hub] { return std::make_shared<platform::HubClient>(std::make_shared<platform::HttpClient>(), hub); };
  });
  composeAround(service);
  auto ai = processing_->aiServiceService();
  await(ai->installModel());
  runUntil([&] { return service->lastModelInstallFailure().has_value(); }, 30s);
  ASSERT_TRUE(service->lastModelInstallFailure());
  EXPECT_EQ(ai->statusField(), "AI-model=install-failed-no-space");
  await(service->prepareForTermination());
  processing_.reset();
}

// A model host that cuts the file short or never answers is named for what it did, never taken for
// the user's network (both once read "Network error. Check your internet connection and try
// again."), and a host that has sent nothing is not answered "installing": the install waits for
// the HTTP client to give up on it, then says why it failed.
TEST_F(PostRecordingProcessingTest, AHostThatCutsTheFileOrNeverAnswersIsToldForWhatItDid) {
  queue_ = makeQueue();
  const auto model = ai::ModelRegistry::supportedDefaultModel().id;
  const std::string commit(40, 'c');
  const std::string weights(2'000'000, 'w');
  struct Case {
    const char* name;
    bool answers;        // the host answers the listing and sends half the file
    double idleSeconds;  // the HTTP client's limit on silence
    std::string told;
  } cases[] = {
      {"cut mid-body", true, 60, "The model host closed the connection after 1.0 of 2.0 MB."},
      // Longer than a silent host was once given before the answer said "installing".
      {"never answers", false, 16, "The model host did not answer in 16 s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> released{false};
    ::murmory::testing::LoopbackServer host;
    host.routes().Get(R"(/api/models/.*)", [&](const httplib::Request&, httplib::Response& response) {
      while (!c.answers && !released) std::this_thread::sleep_for(10ms);
      const nlohmann::json file{{"rfilename", "model-Q4.gguf"},
                                {"size", weights.size()},
                                {"lfs", {{"sha256", platform::Sha256::hex(weights)}, {"size", weights.size()}}}};
      response.set_content(nlohmann::json{{"sha", commit}, {"siblings", {file}}}.dump(), "application/json");
    });
    host.routes().Get(R"(/org/model-GGUF/resolve/.*)", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(weights.size(), "application/octet-stream",
                                    [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset >= weights.size() / 2) return false;  // the host hangs up
                                      return sink.write(weights.data() + offset, weights.size() / 2 - offset);
                                    });
    });
    host.start();
    // The silent host's handler lets go before the host stops, whatever the test's end.
    struct Release {
      std::atomic<bool>& released;
      ~Release() { released = true; }
    } release{released};
    auto service = makeAIService([&](ai::AIServiceDependencies& a) {
      a.downloadTable = {{model, {"org/model-GGUF", "model-Q4.gguf", "main"}}};
      platform::HubClientConfiguration hub;
      hub.endpoint = host.url("");
      platform::HttpClientConfiguration http;
      http.idleTimeout = c.idleSeconds;
      a.hub = [hub, http] { return std::make_shared<platform::HubClient>(std::make_shared<platform::HttpClient>(http), hub); };
    });
    composeAround(service);
    auto ai = processing_->aiServiceService();
    const std::string failed = "the AI model could not be installed: " + c.told + " Try again later: the download resumes where it stopped.";
    const auto answer = await(ai->installModel());
    // Bytes of the cut file may have been seen flowing before the cut: then the install goes on,
    // and ends in the same words.
    if (!c.answers || !answer.accepted) {
      EXPECT_FALSE(answer.accepted) << answer.text;
      EXPECT_EQ(answer.text, failed);
    }
    runUntil([&] { return service->lastModelInstallFailure().has_value(); }, 30s);
    ASSERT_TRUE(service->lastModelInstallFailure());
    EXPECT_EQ("the AI model could not be installed: " + service->lastModelInstallFailure()->message, failed);
    EXPECT_EQ(ai->statusField(), "AI-model=install-failed");
    await(service->prepareForTermination());
    processing_.reset();
  }
}

// The local model's folder is never reached through a link planted in the cache (~/.cache/Murmory):
// the install is refused and says why, and the folder the link leads to keeps its mode and gets
// nothing (the model's folders were once made in it, and it was made 0700).
TEST_F(PostRecordingProcessingTest, AnInstallRefusesALinkPlantedInTheCache) {
  queue_ = makeQueue();
  const auto model = ai::ModelRegistry::supportedDefaultModel().id;
  const fs::path elsewhere = temp_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::create_directories(temp_ / "cache");
  fs::create_directory_symlink(elsewhere, temp_ / "cache" / "Murmory");
  auto service = makeAIService([&](ai::AIServiceDependencies& a) {
    a.roots = {temp_ / "llm", temp_ / "legacy", temp_ / "cache" / "Murmory" / "models", temp_ / "hub"};
    a.downloadTable = {{model, {"org/model-GGUF", "model-Q4.gguf", "main"}}};
    platform::HubClientConfiguration hub;
    hub.endpoint = "http://127.0.0.1:1";
    a.hub = [hub] { return std::make_shared<platform::HubClient>(std::make_shared<platform::HttpClient>(), hub); };
  });
  composeAround(service);
  const auto answer = await(processing_->aiServiceService()->installModel());
  EXPECT_FALSE(answer.accepted);
  EXPECT_EQ(answer.text,
            "the AI model could not be installed: The model folder couldn't be made on this computer: a folder on its way "
            "is a link, which Murmory does not follow.");
  EXPECT_EQ(::murmory::testing::modeOf(elsewhere), 0755u);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A local model of the right size whose bytes are not those of its digest is never handed to the
// runtime, and `murmory status` says it is damaged.
TEST_F(PostRecordingProcessingTest, ADamagedLocalModelIsNeverLoadedAndShowsAsDamaged) {
  queue_ = makeQueue();
  const auto model = ai::ModelRegistry::supportedDefaultModel().id;
  std::atomic<int> loads{0};
  auto service = makeAIService([&](ai::AIServiceDependencies& a) {
    a.downloadTable = {{model, {"org/model-GGUF", "model-Q4.gguf", "main"}}};
    a.localComputeAvailable = [] { return true; };
    a.loadModel = [&](const fs::path&, std::stop_token) -> std::shared_ptr<platform::LanguageModel> {
      ++loads;
      return std::make_shared<platform::FakeLanguageModel>(std::vector<std::vector<std::string>>{{"hi"}});
    };
  });
  composeAround(service);
  const auto folder = *service->modelFiles().downloadFolder(model);
  fs::create_directories(folder);
  const std::string intact = "GGUF weights, intact!";
  const std::string damaged = "GGUF weights, damaged";
  ASSERT_EQ(intact.size(), damaged.size());
  platform::writeFileAtomically(folder / "model-Q4.gguf", damaged);
  platform::writeModelManifest(folder, {"org/model-GGUF", "main", std::string(40, 'a'),
                                        {{"model-Q4.gguf", damaged.size(), platform::Sha256::hex(intact), std::nullopt}}});
  try {
    await(service->ensureReadyForInference());
  } catch (const std::exception&) {
    // The load's failure is what the status shows.
  }
  EXPECT_EQ(loads.load(), 0);
  EXPECT_EQ(processing_->aiServiceService()->statusField(), "AI-model=damaged");
  EXPECT_FALSE(service->modelFiles().isModelCached(model));  // an install fetches it again
}

// A model on disk that the runtime cannot load: `murmory ai install` says what went wrong in words
// a user can act on, or the runtime's own words when no rule names them.
TEST_F(PostRecordingProcessingTest, AnInstallWhoseModelFailsToLoadSaysWhyInTheUsersWords) {
  queue_ = makeQueue();
  const auto model = ai::ModelRegistry::supportedDefaultModel().id;
  const struct {
    const char* thrown;
    const char* told;
  } cases[] = {
      {"ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer: out of memory",
       "Not enough memory. Close other apps and try again."},
      {"HTTP 403 Forbidden", "Fallback model access was denied. Check your internet connection and try again."},
      {"tokenizer.json not found", "Model not found on Hugging Face. The model ID may be incorrect."},
      {"The runtime could not load this model.", "The runtime could not load this model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thrown);
    const std::string thrown = c.thrown;
    auto service = makeAIService([&](ai::AIServiceDependencies& a) {
      a.downloadTable = {{model, {"org/model-GGUF", "model-Q4.gguf", "main"}}};
      a.localComputeAvailable = [] { return true; };
      a.loadModel = [thrown](const fs::path&, std::stop_token) -> std::shared_ptr<platform::LanguageModel> {
        throw std::runtime_error(thrown);
      };
    });
    composeAround(service);
    const auto folder = *service->modelFiles().downloadFolder(model);
    fs::create_directories(folder);
    const std::string weights = "GGUF weights placed by hand";
    platform::writeFileAtomically(folder / "model-Q4.gguf", weights);
    platform::writeModelManifest(folder, {"org/model-GGUF", "main", std::string(40, 'a'), {{"model-Q4.gguf", weights.size(), std::nullopt, std::nullopt}}});

    auto answer = await(processing_->aiServiceService()->installModel());
    EXPECT_FALSE(answer.accepted);
    EXPECT_EQ(answer.text, std::string("the AI model could not be installed: ") + c.told);
    await(service->prepareForTermination());
    processing_.reset();
  }
}

// A sign-in or sign-out anywhere reaches the AI service set to Murmory Cloud, which takes the new
// session up or lets the backend go.
TEST_F(PostRecordingProcessingTest, ACloudAccountChangeMakesTheAIServiceRecheckItsCloudBackend) {
  compose([](const Engine::TranscriptionRequest&, std::stop_token) { return saying("unused"); });
  auto front = std::make_shared<ai::testing::FakeGenerationFront>();
  std::mutex mutex;
  std::optional<std::string> session;
  auto service = makeAIService([&](ai::AIServiceDependencies& a) {
    a.front = front;
    a.cloudSessionToken = [&] {
      std::lock_guard lock(mutex);
      return session;
    };
  });
  composeAround(service);
  start();
  await(service->setProvider(ai::Provider::murmoryCloud));
  EXPECT_EQ(front->backend.load(), ai::testing::FakeGenerationFront::Backend::none);

  for (const auto& [token, backend] : {std::pair{std::optional<std::string>("session-1"), ai::testing::FakeGenerationFront::Backend::cloud},
                                       std::pair{std::optional<std::string>(), ai::testing::FakeGenerationFront::Backend::none}}) {
    {
      std::lock_guard lock(mutex);
      session = token;
    }
    center_.post(ai::AccountManager::cloudAccountDidChange);
    runUntil([&, backend = backend] { return front->backend.load() == backend; });
    EXPECT_EQ(front->backend.load(), backend);
  }
  await(processing_->aiServiceService()->prepareForTermination());
}

TEST_F(PostRecordingProcessingTest, ResumingQueuesRecordingsWithoutTranscript) {
  int runs = 0;
  compose([&](const Engine::TranscriptionRequest&, std::stop_token) {
    ++runs;
    return saying("resumed");
  });
  auto id = addRecording();
  start();
  await(processing_->resumeIncompleteWork(true, true, false));
  runUntil([&] { return database_->getTranscript(id).has_value(); });
  EXPECT_EQ(runs, 1);
  runUntil([&] { return idle(); });
}

// The real engine, with a scripted recognizer hearing one line and a scripted speech toolkit hearing
// one call voice long enough to be matched, composed as the application does (learning aside).
class ScriptedEngineProcessingTest : public PostRecordingProcessingTest {
 protected:
  void composeEngine(std::shared_ptr<ai::SpeakerReconcilerModel> reconcilerModel = nullptr) {
    auto inventory = std::make_shared<ai::LocalSpeechModelInventory>(
        temp_ / "hf", temp_ / "toolkit", ai::SpeechModelDownloadJournal{temp_ / "journal"},
        std::vector<ai::SpeechToolkitRepository>{ai::testing::scriptedSegmentationRepository()});
    ai::testing::writeScriptedSpeakerModels(temp_ / "toolkit");
    ai::testing::writeScriptedWhisperModel(temp_ / "hf");
    defaults_->setText("whisperModel", "tiny.en");
    platform::WhisperResult heard;
    heard.language = "en";
    heard.segments = {{0.5f, 11.0f, "thanks for joining everyone", -0.2f, {}}};
    engine_ = std::make_shared<Engine>(inventory, *defaults_, *keychain_, nullptr,
                                       [heard](const fs::path&) -> std::shared_ptr<platform::WhisperRecognizer> {
                                         return std::make_shared<platform::FakeWhisperRecognizer>(heard);
                                       });
    engine_->setProvider(ai::TranscriptionProvider::local);
    script_.diarization = {{0.0f, 11.5f, 1}};
    Engine::SpeakerServices services;
    services.voiceProfileAccess = [] { return true; };
    services.toolkitLoader = [script = script_](const std::optional<fs::path>&) -> std::shared_ptr<platform::SpeechToolkit> {
      return std::make_shared<platform::FakeSpeechToolkit>(script);
    };
    services.reconcilerModel = std::move(reconcilerModel);
    engine_->setSpeakerServices(std::move(services));

    queue_ = makeQueue();
    PostRecordingProcessing::Dependencies d;
    d.executor = context_.get_executor();
    d.queue = queue_;
    d.transcriptionEngine = engine_;
    d.defaults = defaults_.get();
    d.center = &center_;
    d.tracker = &tracker_;
    d.scheduleVoiceLearning = [](std::int64_t, const fs::path&, const std::optional<ai::MeetingRosterTimeline>&,
                                 const std::vector<ai::VoiceLearningSpans::MicSpeech>&) {};
    processing_ = PostRecordingProcessing::create(std::move(d));
    start();
  }

  // A saved twelve-second two-track meeting: a steady voice on the call track, a silent microphone.
  std::int64_t savedMeeting() {
    const auto mic = temp_ / "mic.wav", system = temp_ / "system.wav";
    const std::string make =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=12' -ac 2 '" +
        system.string() + "' && ffmpeg -nostdin -loglevel error -y -f lavfi -i 'anullsrc=r=48000:cl=mono' -t 12 '" +
        mic.string() + "'";
    EXPECT_EQ(std::system(make.c_str()), 0);
    const auto file = temp_ / "Recordings" / ("Weekly sync " + std::to_string(++meetings_) + ".mov");
    ai::testing::writeCaptureMovie(file, mic, system);
    return database_->saveRecording("Weekly sync", std::chrono::system_clock::now(), 12, file, 5, std::nullopt,
                                    std::nullopt, std::nullopt, false);
  }
  // Transcribes a saved meeting; its stored lines.
  std::vector<db::DatabaseManager::TranscriptSegment> transcribe(std::int64_t id) {
    queueSaved(id);
    runUntil([&] { return database_->getTranscript(id).has_value(); }, 60s);
    runUntil([&] { return idle(); });
    const auto transcript = database_->getTranscript(id);
    if (!transcript) return {};
    return database_->getSegments(transcript->id);
  }
  std::vector<db::DatabaseManager::TranscriptSegment> transcribeMeeting() { return transcribe(savedMeeting()); }

  murmory::testing::ScopedEnv tmp_{"TMPDIR", temp_.path().string()};
  std::unique_ptr<platform::Keychain> keychain_ = platform::makeMemoryKeychain();
  platform::FakeSpeechToolkit::Script script_;
  std::shared_ptr<Engine> engine_;
  int meetings_ = 0;
};

// The dispatch hands the engine the database's voice profiles: a call voice heard before is named
// on the stored transcript.
TEST_F(ScriptedEngineProcessingTest, DiarizedSpeakersAreNamedByTheVoicesOfTheDatabasesProfiles) {
  const auto earlier = addRecording("Earlier call");
  const auto dana = database_->upsertVoiceProfile("Dana Reyes", "dana reyes", platform::Date{});
  database_->addVoiceSample(dana, earlier, ai::VoiceEmbedding::encode(script_.embedding), 20,
                            db::DatabaseManager::VoiceSampleSource::roster, std::nullopt,
                            std::string(ai::VoiceEmbedding::modelId), 10, db::DatabaseManager::VoiceSampleTrack::call,
                            std::nullopt, platform::Date{});
  composeEngine();
  const auto segments = transcribeMeeting();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speaker, "Dana Reyes");
  EXPECT_EQ(segments[0].nameSource, std::optional<std::string>("voice"));
  EXPECT_EQ(segments[0].voiceProfileId, std::optional<std::int64_t>(dana));
}

// Learned, then named: the user's rename of a speaker teaches the learner (the real reader over the
// real track extraction, the scripted toolkit's vectors) the voice, and the next recording's
// transcription names it.
TEST_F(ScriptedEngineProcessingTest, ARenamedSpeakerIsNamedByVoiceInTheNextRecording) {
  composeEngine();
  const auto first = savedMeeting();
  ASSERT_EQ(transcribe(first).at(0).speaker, "Speaker 2");

  auto script = script_;
  auto reader = std::make_shared<ai::FluidVoiceTrackReader>(
      [] { return true; }, std::nullopt, ai::FluidVoiceTrackReader::trackExtraction(engine_->trackExtractor()),
      [script](const std::optional<fs::path>&) -> std::shared_ptr<platform::SpeechToolkit> {
        return std::make_shared<platform::FakeSpeechToolkit>(script);
      });
  ai::VoiceProfileLearner::Dependencies l;
  l.database = database_;
  l.reader = reader;
  l.isAllowed = [] { return true; };
  l.userNames = [] { return std::vector<std::string>{}; };
  l.center = &center_;
  auto learner = ai::VoiceProfileLearner::make(context_.get_executor(), l);
  ai::renameSpeaker(*learner, first, "Speaker 2", "Dana Reyes");
  await(learner->waitForQueuedJobs());
  const auto profiles = database_->voiceProfiles();
  ASSERT_EQ(profiles.size(), 1u);

  const auto segments = transcribeMeeting();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speaker, "Dana Reyes");
  EXPECT_EQ(segments[0].nameSource, std::optional<std::string>("voice"));
  EXPECT_EQ(segments[0].voiceProfileId, std::optional<std::int64_t>(profiles[0].id));
}

// With no voice profile, the language model of the AI service names the speaker from the dialogue;
// with no model answering, the transcript keeps the diarized speaker.
TEST_F(ScriptedEngineProcessingTest, TheAIServicesModelNamesSpeakersAndItsAbsenceKeepsThem) {
  auto front = std::make_shared<ai::testing::FakeGenerationFront>();
  ai::AIServiceDependencies a;
  a.executor = context_.get_executor();
  a.defaults = defaults_.get();
  a.keychain = keychain_.get();
  a.notifications = &center_;
  a.front = front;
  a.roots = {temp_ / "llm", temp_ / "legacy", temp_ / "models", temp_ / "hub"};
  a.downloadTable = {};
  a.localComputeAvailable = [] { return false; };
  auto service = ai::AIService::create(std::move(a));
  composeEngine(std::make_shared<AIServiceReconcilerModel>(service, context_.get_executor()));

  front->script = ai::testing::FakeGenerationFront::Script::fail;
  auto segments = transcribeMeeting();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speaker, "Speaker 2");
  EXPECT_FALSE(segments[0].nameSource);

  front->script = ai::testing::FakeGenerationFront::Script::reply;
  {
    std::lock_guard lock(front->mutex);
    front->answer = R"({"Speaker 2": "Dana Reyes"})";
    front->requests.clear();
  }
  segments = transcribeMeeting();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speaker, "Dana Reyes");
  EXPECT_EQ(segments[0].nameSource, std::optional<std::string>("llm"));
  std::lock_guard lock(front->mutex);
  ASSERT_EQ(front->requests.size(), 1u);  // names only: the microphone carried no lines
  const auto& request = front->requests[0];
  EXPECT_NE(request.prompt.find("thanks for joining everyone"), std::string::npos);
  EXPECT_FALSE(request.includeUserContext);
  EXPECT_EQ(request.task, ai::LLMGenerationTask::chat);
  EXPECT_EQ(request.executionMode, ai::LLMExecutionMode::interactive);
  EXPECT_EQ(request.maxTokens, ai::GenerationRequest{}.maxTokens);
}

}  // namespace
}  // namespace murmory::app::testing
