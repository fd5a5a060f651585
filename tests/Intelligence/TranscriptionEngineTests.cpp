// The engine front: dispatch to the chosen recognizer, one context per transcription, verified and
// shared model loads, and the Whisper path's lines.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <thread>

#include "Intelligence/AudioTrackTestSupport.h"
#include "Intelligence/TranscriptionSegment.h"
#include "Intelligence/Transcription/CloudTranscribing.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Intelligence/Transcription/TranscriptionResult.h"
#include "Platform/Concurrency.h"
#include "Platform/Runtime/FakeSpeechRuntimes.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/WhisperRecognizer.h"
#include "support/Installed.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using Engine = TranscriptionEngine;

void verifiedFolder(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(folder);
  platform::ModelManifest manifest{"org/repo", "main", std::string(40, 'a'), {}};
  for (const auto& [name, content] : files) {
    std::ofstream(folder / name, std::ios::binary) << content;
    manifest.files.push_back({name, content.size(), std::nullopt, std::nullopt});
  }
  platform::writeModelManifest(folder, manifest);
  std::ofstream(folder / ".revision") << "main";
}

class RecordingPaths : public Engine::Paths {
 public:
  std::mutex mutex;
  std::vector<std::pair<TranscriptionProvider, Engine::TranscriptionContext>> seen;
  std::vector<std::optional<MeetingRosterTimeline>> rosters;
  std::function<void()> onRun;
  Engine::TranscriptionResult run(Engine&, TranscriptionProvider provider, const Engine::TranscriptionRequest& request,
                                  const Engine::TranscriptionContext& context, std::stop_token) override {
    if (onRun) onRun();
    std::lock_guard lock(mutex);
    seen.emplace_back(provider, context);
    rosters.push_back(request.roster);
    return {};
  }
};

class TranscriptionEngineTest : public ::testing::Test {
 protected:
  void completeModel(const std::string& variant) {
    const auto folder = dir_.path() / "hf/models/ggerganov/whisper.cpp" / ("ggml-" + variant);
    verifiedFolder(folder, {{"ggml-" + variant + ".bin", "model"}});
    std::ofstream(folder / "config.json") << R"({"vocab_size":51864,"d_model":384})";
    verifiedFolder(dir_.path() / "hf/models/openai/whisper-tiny.en", {{"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"}});
  }
  std::unique_ptr<Engine> engine(std::shared_ptr<Engine::Paths> paths, Engine::WhisperLoader loader = {}) {
    return std::make_unique<Engine>(inventory_, defaults_, *keychain_, std::move(paths), std::move(loader));
  }

  murmory::testing::TempFolder dir_;
  platform::UserDefaults defaults_{dir_.path() / "defaults.json"};
  std::unique_ptr<platform::Keychain> keychain_ = platform::makeMemoryKeychain();
  std::shared_ptr<LocalSpeechModelInventory> inventory_ = std::make_shared<LocalSpeechModelInventory>(
      dir_.path() / "hf", dir_.path() / "toolkit", SpeechModelDownloadJournal{dir_.path() / "journal"},
      std::vector<SpeechToolkitRepository>{});
};

MeetingRosterTimeline silentRoster() {
  MeetingRosterTimeline roster;
  roster.platform = MeetingPlatform::teams;
  roster.participants = {{.name = "Dana Reyes"}, {.name = "Guest"}, {.name = "Me", .isSelf = true}};
  return roster;
}

TEST_F(TranscriptionEngineTest, DispatchesWithTheContextOfEachTranscription) {
  auto paths = std::make_shared<RecordingPaths>();
  auto e = engine(paths);
  e->setProvider(TranscriptionProvider::deepgram);
  Engine::TranscriptionRequest request;
  request.audioURL = "/recordings/a.m4a";
  request.roster = silentRoster();
  request.attendeeHints = {"dana@example.com"};
  e->transcribe(request);
  request.provider = TranscriptionProvider::gemini;
  request.roster.reset();
  request.attendeeHints.clear();
  e->transcribe(request);
  ASSERT_EQ(paths->seen.size(), 2u);
  EXPECT_EQ(paths->seen[0].first, TranscriptionProvider::deepgram);
  EXPECT_EQ(paths->seen[0].second.rosterNameHints, std::vector<std::string>{"Dana Reyes"});  // placeholders left out
  EXPECT_TRUE(paths->seen[0].second.rosterWithoutSpeakingMarks.has_value());
  EXPECT_FALSE(paths->rosters[0].has_value());  // only through the context
  EXPECT_EQ(paths->seen[0].second.calendarAttendeeHints, std::vector<std::string>{"dana@example.com"});
  EXPECT_EQ(paths->seen[1].first, TranscriptionProvider::gemini);
  EXPECT_TRUE(paths->seen[1].second.rosterNameHints.empty());
  EXPECT_TRUE(paths->seen[1].second.calendarAttendeeHints.empty());

  // Two at once on one engine: each path sees its own hints.
  paths->seen.clear();
  std::barrier both(2);
  paths->onRun = [&] { both.arrive_and_wait(); };
  auto run = [&](std::string hint) {
    Engine::TranscriptionRequest r;
    r.audioURL = "/recordings/" + hint;
    r.attendeeHints = {hint};
    e->transcribe(r);
  };
  std::jthread first(run, "first"), second(run, "second");
  first.join();
  second.join();
  ASSERT_EQ(paths->seen.size(), 2u);
  for (const auto& [provider, context] : paths->seen) EXPECT_EQ(context.calendarAttendeeHints.size(), 1u);
  EXPECT_NE(paths->seen[0].second.calendarAttendeeHints, paths->seen[1].second.calendarAttendeeHints);
}

// A cloud transcriber that first waits on work taking no cancellation (it only ends by itself),
// then on a long sleep. A stop that reached the transcription while nothing could take it must
// still end the transcription at its next wait, not after the sleep.
class WaitingDeepgram : public DeepgramTranscribing {
 public:
  explicit WaitingDeepgram(std::function<void()> duringWork) : duringWork_(std::move(duringWork)) {}
  asio::awaitable<std::vector<TranscriptionSegment>> transcribe(fs::path, std::string, std::string,
                                                                std::vector<std::string>) override {
    auto work = [this] { duringWork_(); };
    co_await platform::offload(std::move(work));
    co_await platform::sleepFor(std::chrono::seconds(30));
    slept = true;
    co_return std::vector<TranscriptionSegment>{};
  }
  std::atomic<bool> slept = false;

 private:
  std::function<void()> duringWork_;
};

TEST_F(TranscriptionEngineTest, ACloudPathStoppedWhileNothingCanTakeTheStopEndsCancelledAtItsNextWait) {
  const struct {
    const char* when;
    bool beforeStart;
  } cases[] = {{"stopped before the transcription started", true}, {"stopped from inside the work", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    std::stop_source stop;
    auto transcriber = std::make_shared<WaitingDeepgram>([&stop, &c] {
      if (!c.beforeStart) stop.request_stop();
    });
    auto e = engine(nullptr);
    e->setCloudServices({.deepgram = transcriber});
    auto config = e->currentConfig();
    config.deepgramAPIKey = "key";
    e->setConfig(config);
    if (c.beforeStart) stop.request_stop();
    Engine::TranscriptionRequest request;
    request.audioURL = dir_.path() / "meeting.mov";
    request.provider = TranscriptionProvider::deepgram;
    const auto started = std::chrono::steady_clock::now();
    try {
      e->transcribe(request, stop.get_token());
      ADD_FAILURE() << "not cancelled";
    } catch (const platform::ConcurrencyError& error) {
      EXPECT_EQ(error.code(), platform::ConcurrencyErrorCode::cancelled);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(transcriber->slept);
  }
}

TEST_F(TranscriptionEngineTest, LoadsOnlyVerifiedModelsAndSharesOverlappingLoads) {
  auto paths = std::make_shared<RecordingPaths>();
  std::atomic<int> loads = 0;
  defaults_.setText("whisperModel", "tiny.en");
  auto e = engine(paths, [&](const fs::path& file) -> std::shared_ptr<platform::WhisperRecognizer> {
    EXPECT_EQ(file.filename(), "ggml-tiny.en.bin");
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // keeps the load open for the second caller
    return std::make_shared<platform::FakeWhisperRecognizer>(platform::WhisperResult{});
  });
  e->setProvider(TranscriptionProvider::local);
  Engine::TranscriptionRequest request;
  request.audioURL = "/recordings/a.m4a";
  try {
    e->transcribe(request);
    ADD_FAILURE();
  } catch (const SpeechModelsNotDownloadedError& error) {
    EXPECT_EQ(error.models(), (std::vector<SpeechModel>{SpeechModel::whisper("tiny.en"), SpeechModel::whisperTokenizer("tiny.en")}));
  }
  completeModel("tiny.en");
  inventory_->journal().begin(SpeechModel::whisperTokenizer("tiny.en"));
  EXPECT_THROW(e->loadModel(), SpeechModelsNotDownloadedError);
  inventory_->journal().finish(SpeechModel::whisperTokenizer("tiny.en"));
  EXPECT_FALSE(e->isReady());
  {
    std::jthread a([&] { e->loadModel(); }), b([&] { e->loadModel(); });
  }
  EXPECT_EQ(loads.load(), 1);
  EXPECT_TRUE(e->isReady());
  e->transcribe(request);
  EXPECT_EQ(paths->seen.back().first, TranscriptionProvider::local);
}

// A Whisper file of its listed size whose bytes are not its listed digest's: the loader never sees
// it, and the model counts as missing, so the download fetches it again.
TEST_F(TranscriptionEngineTest, ADamagedWhisperModelIsNeverLoaded) {
  defaults_.setText("whisperModel", "tiny.en");
  completeModel("tiny.en");
  const auto folder = dir_.path() / "hf/models/ggerganov/whisper.cpp/ggml-tiny.en";
  // The manifest claims the pinned file.
  const auto* pinned = ModelPins::standard.file("ggerganov/whisper.cpp", "ggml-tiny.en.bin");
  ASSERT_TRUE(pinned && pinned->sha256);
  platform::writeModelManifest(folder, {"ggerganov/whisper.cpp", "main", std::string(40, 'a'),
                                        {{"ggml-tiny.en.bin", 5, *pinned->sha256, std::nullopt}}});
  ASSERT_TRUE(inventory_->isOnDisk(SpeechModel::whisper("tiny.en")));  // by its size
  int loads = 0;
  auto e = engine(nullptr, [&](const fs::path&) -> std::shared_ptr<platform::WhisperRecognizer> {
    ++loads;
    return std::make_shared<platform::FakeWhisperRecognizer>(platform::WhisperResult{});
  });
  e->setProvider(TranscriptionProvider::local);
  EXPECT_THROW(e->loadModel(), SpeechModelsNotDownloadedError);
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(inventory_->isOnDisk(SpeechModel::whisper("tiny.en")));
}

TEST_F(TranscriptionEngineTest, UnloadableModelIsModelNotLoaded) {
  defaults_.setText("whisperModel", "tiny.en");
  completeModel("tiny.en");  // its file is five bytes of text: whisper.cpp's loader refuses it
  auto e = engine(nullptr);
  e->setProvider(TranscriptionProvider::local);
  Engine::TranscriptionRequest request;
  request.audioURL = dir_.path() / "missing.wav";
  try {
    e->transcribe(request);
    ADD_FAILURE();
  } catch (const Engine::TranscriptionError& error) {
    EXPECT_EQ(error.code(), TranscriptionErrorCode::modelNotLoaded);
  }
  // Cloud recognizers without credentials say so; there is no fallback to another recognizer.
  request.provider = TranscriptionProvider::gemini;
  try {
    e->transcribe(request);
    ADD_FAILURE();
  } catch (const Engine::TranscriptionError& error) {
    EXPECT_EQ(error.failureDetail(), "configurationError - Gemini API key is not configured");
  }
}

TEST_F(TranscriptionEngineTest, WhisperPathCleansAndBoundsTheRecognizersLines) {
  completeModel("tiny.en");
  defaults_.setText("whisperModel", "tiny.en");
  platform::WhisperResult scripted;
  scripted.language = "en";
  scripted.segments = {{0.0f, 0.5f, "<|0.00|> Hello  there<|endoftext|>", -0.2f, {}},
                       {0.5f, 0.8f, "[BLANK_AUDIO]", -0.1f, {}},
                       {0.6f, std::nanf(""), "lost", -0.1f, {}},
                       {0.9f, 99.0f, "(laughs) okay", -0.3f, {}}};
  auto e = engine(nullptr, [&](const fs::path&) -> std::shared_ptr<platform::WhisperRecognizer> {
    return std::make_shared<platform::FakeWhisperRecognizer>(scripted);
  });
  e->setProvider(TranscriptionProvider::local);
  const auto wav = dir_.path() / "speech.wav";
  testing::writeWav(wav, std::vector<std::int16_t>(16000, 0));
  Engine::TranscriptionRequest request;
  request.audioURL = wav;
  request.enableDiarization = false;
  const auto result = e->transcribe(request);
  ASSERT_EQ(result.segments.size(), 2u);
  EXPECT_EQ(result.segments[0].text, "Hello there");
  // Unknown after recognition; with no language model to answer, the reconciler gives the
  // unlabelled lines to the user.
  EXPECT_EQ(result.segments[0].speaker, Engine::Speaker::user());
  EXPECT_FLOAT_EQ(result.segments[0].confidence, -0.2f);
  EXPECT_EQ(result.segments[1].text, "(laughs) okay");
  EXPECT_DOUBLE_EQ(result.segments[1].end, 1.0);  // kept within the second of audio
  EXPECT_EQ(result.text, "Hello there (laughs) okay");
  EXPECT_EQ(result.language, "en");
}

}  // namespace
}  // namespace murmory::ai

namespace murmory::ai {
namespace {

// whisper.cpp itself, on the runtimes tests' tiny random-weight model (a CTest fixture writes it).
class WhisperOnTinyModel : public TranscriptionEngineTest {};
TEST_F(WhisperOnTinyModel, RunsAndATruncatedCopyIsRefused) {
  const char* models = std::getenv("MURMORY_TINY_MODELS_DIR");
  MURMORY_REQUIRE_INSTALLED(models != nullptr, "the tiny models (ctest's fixture)");
  const std::string model = std::string(std::istreambuf_iterator<char>(std::ifstream(fs::path(models) / "tiny-whisper.bin", std::ios::binary).rdbuf()), {});
  ASSERT_FALSE(model.empty());
  defaults_.setText("whisperModel", "tiny.en");
  const auto folder = dir_.path() / "hf/models/ggerganov/whisper.cpp/ggml-tiny.en";
  auto install = [&](const std::string& bytes) {
    verifiedFolder(folder, {{"ggml-tiny.en.bin", bytes}});
    std::ofstream(folder / "config.json") << R"({"vocab_size":51864,"d_model":384})";
    verifiedFolder(dir_.path() / "hf/models/openai/whisper-tiny.en", {{"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"}});
  };
  const auto wav = dir_.path() / "speech.wav";
  testing::writeWav(wav, std::vector<std::int16_t>(16000, 0));
  Engine::TranscriptionRequest request;
  request.audioURL = wav;
  request.enableDiarization = false;

  install(model.substr(0, model.size() / 2));  // verified as listed, but cut: the loader refuses it
  {
    auto e = engine(nullptr);
    e->setProvider(TranscriptionProvider::local);
    try {
      e->transcribe(request);
      ADD_FAILURE();
    } catch (const Engine::TranscriptionError& error) {
      EXPECT_EQ(error.code(), TranscriptionErrorCode::modelNotLoaded);
    }
  }
  install(model);
  auto e = engine(nullptr);
  e->setProvider(TranscriptionProvider::local);
  const auto result = e->transcribe(request);
  for (const auto& line : result.segments) {
    EXPECT_GE(line.start, 0);
    EXPECT_LE(line.end, 1.0);
    EXPECT_FALSE(line.text.empty());
  }
}

}  // namespace
}  // namespace murmory::ai
