// The live recap end to end on this machine's own pieces: the capture engine (on the in-memory
// sound server) delivering both tracks through the application's audio source, the tap, real
// pocketsphinx on flite speech, and the on-device model (scripted, or the installed local model).
// The remote side names the user.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12's false report on asio's coroutine frames
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "App/Processing/LiveRecapEngineSource.h"
#include "Intelligence/LiveRecap/LiveRecapSession.h"
#include "Intelligence/LiveRecap/PocketsphinxStreamingRecognizer.h"
#include "Intelligence/RAG/InstalledLocalModel.h"
#include "Intelligence/RAG/SystemFoundationModelBackend.h"
#include "Platform/FakeAudioCapture.h"
#include "Platform/FakePowerState.h"
#include "Platform/FakeSystemLanguageModel.h"
#include "Platform/Runtime/LocalSystemLanguageModel.h"
#include "Platform/UserDefaults.h"
#include "support/Eventually.h"
#include "support/FliteSpeech.h"
#include "support/Installed.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"
#include "support/TinyLocalModel.h"

namespace murmory {
namespace {

using namespace std::chrono_literals;

// The application's source, telling the test when a sink change has reached the engine.
class ObservedSource final : public ai::LiveRecapAudioSource {
 public:
  explicit ObservedSource(std::shared_ptr<app::LiveRecapEngineSource> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::optional<platform::Date>> recordingStart() override { co_return co_await inner_->recordingStart(); }
  asio::awaitable<void> setSink(Sink sink) override {
    const bool installing = static_cast<bool>(sink);
    co_await inner_->setSink(std::move(sink));
    installed = installing;
  }
  std::atomic<bool> installed{false};

 private:
  std::shared_ptr<app::LiveRecapEngineSource> inner_;
};

// The recognizer, counting the samples each recognition has been fed. The loop delivers a feed's
// results before it takes the next chunk, so a count past a sentence and the silence after it
// means that sentence's final line is on its way to the session.
class CountingRecognizer final : public platform::StreamingSpeechRecognizer {
 public:
  explicit CountingRecognizer(std::shared_ptr<platform::StreamingSpeechRecognizer> inner) : inner_(std::move(inner)) {}
  bool isAvailable() const override { return inner_->isAvailable(); }
  std::vector<std::string> installedLocales() const override { return inner_->installedLocales(); }
  std::optional<std::string> supportedLocale(std::string_view locale) const override { return inner_->supportedLocale(locale); }
  std::unique_ptr<platform::StreamingRecognition> start(const std::string& locale) override {
    auto fed = std::make_shared<std::atomic<std::int64_t>>(0);
    auto recognition = std::make_unique<Recognition>(inner_->start(locale), fed);
    std::lock_guard lock(mutex_);
    fed_.push_back(std::move(fed));
    return recognition;
  }
  // Whether at least `count` recognitions have each been fed `seconds` of audio or more.
  bool fed(std::size_t count, double seconds) const {
    const auto samples = static_cast<std::int64_t>(seconds * platform::StreamingRecognition::sampleRate);
    std::lock_guard lock(mutex_);
    return std::count_if(fed_.begin(), fed_.end(), [&](const auto& f) { return f->load() >= samples; }) >= static_cast<std::ptrdiff_t>(count);
  }

 private:
  class Recognition final : public platform::StreamingRecognition {
   public:
    Recognition(std::unique_ptr<platform::StreamingRecognition> inner, std::shared_ptr<std::atomic<std::int64_t>> fed)
        : inner_(std::move(inner)), fed_(std::move(fed)) {}
    std::vector<platform::StreamingSpeechResult> feed(std::span<const std::int16_t> samples, std::optional<double> start) override {
      auto results = inner_->feed(samples, start);
      *fed_ += static_cast<std::int64_t>(samples.size());
      return results;
    }

   private:
    std::unique_ptr<platform::StreamingRecognition> inner_;
    std::shared_ptr<std::atomic<std::int64_t>> fed_;
  };

  std::shared_ptr<platform::StreamingSpeechRecognizer> inner_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<std::atomic<std::int64_t>>> fed_;
};

constexpr int kRate = 48000;

// A call's two tracks played into the capture engine on the in-memory sound server, which hands
// them to the application's live audio source.
struct CallCapture {
  CallCapture() {
    audio->setDevices({{"mic", "mic", false, true, kRate, 1}, {"spk.monitor", "spk", true, false, kRate, 2}}, "mic", "spk.monitor");
    sonvelt::CapturePermissions granted;
    granted.microphoneStatus = [] { return 3; };
    granted.requestMicrophone = [] { return true; };
    granted.screenCaptureGranted = [] { return true; };
    granted.requestScreenCapture = [] { return true; };
    engine = sonvelt::AudioCaptureEngine::create(sonvelt::SystemAudioWatchdogConfiguration::standard, granted, audio);
    engine->waitForPendingEvents();
    source = std::make_shared<ObservedSource>(std::make_shared<app::LiveRecapEngineSource>(engine));
  }

  // 20-ms buffers at about five times real time, from a thread of their own as the sound server's.
  std::jthread play(const std::vector<float>& remote, const std::vector<float>& microphone) {
    return std::jthread([this, &remote, &microphone] {
      const std::size_t step = kRate / 50;
      for (std::size_t at = 0; at + step <= remote.size(); at += step) {
        platform::AudioPcmBuffer mono;
        mono.sampleRate = kRate;
        mono.channels = 1;
        mono.hostTimeNanoseconds = platform::hostTimeNanoseconds();
        mono.samples.assign(microphone.begin() + static_cast<std::ptrdiff_t>(at), microphone.begin() + static_cast<std::ptrdiff_t>(at + step));
        platform::AudioPcmBuffer stereo = mono;
        stereo.channels = 2;
        stereo.samples.clear();
        for (std::size_t i = at; i < at + step; ++i) stereo.samples.insert(stereo.samples.end(), {remote[i], remote[i]});
        audio->emit("mic", mono);
        audio->emit("spk.monitor", stereo);
        std::this_thread::sleep_for(4ms);
      }
      sent = true;
    });
  }

  std::shared_ptr<platform::FakeAudioCaptureService> audio = std::make_shared<platform::FakeAudioCaptureService>();
  std::shared_ptr<sonvelt::AudioCaptureEngine> engine;
  std::shared_ptr<ObservedSource> source;
  std::atomic<bool> sent{false};
};

// The session on real pocketsphinx and the given on-device backend, with name alerts for "Alex".
std::shared_ptr<ai::LiveRecapSession> sessionOn(CallCapture& capture, std::shared_ptr<CountingRecognizer> recognizer,
                                                std::shared_ptr<ai::AppleFoundationModelGenerating> backend,
                                                const ai::LiveRecapConfiguration& configuration) {
  ai::LiveRecapSession::Dependencies d;
  d.audioSource = capture.source;
  d.transcriber = std::make_shared<ai::LiveSpeechTranscriber>("en_US", configuration, recognizer);
  d.generator = std::make_shared<ai::LiveRecapGenerator>(std::move(backend), []() -> asio::awaitable<bool> { co_return false; },
                                                         configuration);
  auto power = std::make_shared<platform::FakePowerState>();
  d.makePowerMonitor = [power] { return std::make_shared<ai::LiveRecapPowerMonitor>(power, std::chrono::hours(1)); };
  d.configuration = configuration;
  d.nameProvider = [] { return std::vector<std::string>{"Alex"}; };
  return ai::LiveRecapSession::create(d);
}

ai::LiveRecapConfiguration catchUpConfiguration() {
  auto configuration = ai::LiveRecapConfiguration::standard;
  configuration.refreshCheckSeconds = 3600;  // no automatic refresh competes with the catch-up
  configuration.nameCatchUpDelaySeconds = 3;
  return configuration;
}

// Places `speech` into `track` from sample `at` on, scaled.
void place(std::vector<float>& track, const std::vector<float>& speech, std::size_t at, float gain = 1.0f) {
  for (std::size_t i = 0; i < speech.size(); ++i) track[at + i] += speech[i] * gain;
}

bool heard(const ai::LiveRecapSession& session, ai::LiveRecapTrack track, std::string_view word) {
  for (const auto& l : session.buffer().lines())
    if (l.track == track && l.text.find(word) != std::string::npos) return true;
  return false;
}

TEST(LiveRecapEndToEndTest, TheEchoStaysOutAndTheUsersNameBringsOneAlertAndItsCatchUp) {
  auto recognizer = std::make_shared<CountingRecognizer>(std::make_shared<ai::PocketsphinxStreamingRecognizer>());
  MURMORY_REQUIRE_INSTALLED(recognizer->isAvailable(), "pocketsphinx-en-us");
  testing::TempFolder folder;
  const auto remoteSpeech = testing::fliteSpeech("Alex, can you send the budget report to the whole team today?", kRate, folder.path());
  const auto userSpeech = testing::fliteSpeech("Sure, I will do that right after lunch.", kRate, folder.path());

  // Remote: 0.5 s of silence, the sentence, then silence. Microphone: the sentence 150 ms later at
  // -12 dB, then the user's own sentence 2 s after it, then silence.
  const std::size_t lead = kRate / 2;
  const std::size_t userAt = lead + remoteSpeech.size() + 2 * kRate;
  const std::size_t total = userAt + userSpeech.size() + 3 * kRate / 2;
  std::vector<float> remote(total, 0.0f), microphone(total, 0.0f);
  place(remote, remoteSpeech, lead);
  place(microphone, remoteSpeech, lead + kRate * 150 / 1000, 0.251f);
  place(microphone, userSpeech, userAt);

  CallCapture capture;
  auto model = std::make_shared<platform::FakeSystemLanguageModel>();
  model->contextSizeValue = 4096;
  model->instructionsTokens = 50;
  model->promptTokenCounter = [](std::string_view text) { return static_cast<std::int64_t>(text.size() / 4 + 1); };
  model->addReply(platform::FakeSystemLanguageModel::Reply::withText("Budget report\n- Alex sends it to the team today"));
  auto session = sessionOn(capture, recognizer, std::make_shared<ai::SystemFoundationModelBackend>(model), catchUpConfiguration());
  std::vector<ai::LiveRecapNameAlertEvent> alerts;
  session->onNameAlert = [&](const ai::LiveRecapNameAlertEvent& e) { alerts.push_back(e); };

  capture.engine->startRecording(std::nullopt, "Live recap", folder.path());
  session->start(ai::LiveRecapSettings(true, 2, 60, true, true));
  ASSERT_TRUE(testing::runMainUntil([&] { return session->isListening() && capture.source->installed.load(); }, 10s));
  auto player = capture.play(remote, microphone);
  // The catch-up reads the window a fixed delay after the session sees the name, which it may do
  // from the unsettled words long before the sentence settles; on a loaded machine the recognizer
  // can take longer than that delay, and the catch-up finds no line. The main loop stays idle until
  // the remote track has been fed the sentence and the silence after it, so the name and the
  // settled sentence reach the session together.
  ASSERT_TRUE(testing::eventually([&] { return recognizer->fed(2, static_cast<double>(userAt) / kRate); }, 60s))
      << "the recognizers were not fed past the remote sentence";
  ASSERT_TRUE(testing::runMainUntil(
      [&] { return capture.sent.load() && alerts.size() >= 2 && heard(*session, ai::LiveRecapTrack::you, "lunch"); }, 60s))
      << "alerts " << alerts.size() << ", lines " << session->buffer().lines().size();
  testing::runMainUntil([] { return false; }, 500ms);  // late events, if any, arrive

  for (const auto& l : session->buffer().lines()) {
    if (l.track == ai::LiveRecapTrack::you) {
      EXPECT_EQ(l.text.find("budget"), std::string::npos) << "an echo was kept: " << l.text;
    }
  }
  EXPECT_TRUE(heard(*session, ai::LiveRecapTrack::remote, "budget"));
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].kind, ai::LiveRecapNameAlertEvent::Kind::mentioned);
  const ai::LiveRecapSummary expected{"Budget report", {"Alex sends it to the team today"}};
  EXPECT_EQ(alerts[1], ai::LiveRecapNameAlertEvent::catchUp(1, expected));
  EXPECT_EQ(session->currentSnapshot().summary, expected);

  session->stop();
  capture.engine->stopRecording();
  ASSERT_TRUE(testing::runMainUntil([&] { return !capture.source->installed.load(); }, 10s));
}

// The same road with the stand-in for the system's model on the installed local model (the tiny
// random one, so the words are noise but every step is real): its counts fit the prompt, its answer
// becomes the stored summary, and a second mention inside the cooldown brings no second alert.
TEST(LiveRecapOnTheInstalledModelTest, ARefreshStoresTheModelsHeadlineAndANameAlertsOncePerCooldown) {
  auto recognizer = std::make_shared<CountingRecognizer>(std::make_shared<ai::PocketsphinxStreamingRecognizer>());
  MURMORY_REQUIRE_INSTALLED(recognizer->isAvailable(), "pocketsphinx-en-us");
  testing::TempFolder folder;
  const ai::LocalModelFiles::Roots roots{folder.path() / "llm", folder.path() / "legacy", folder.path() / "models", folder.path() / "hub"};
  MURMORY_REQUIRE_INSTALLED(testing::installTinyModelAsDefault(roots), "the tiny model (ctest writes it first)");
  platform::UserDefaults defaults(folder.path() / "settings.json");
  ai::InstalledLocalModel::Dependencies installed;
  installed.defaults = &defaults;
  installed.roots = roots;
  // Two threads: the tiny model gains nothing from more, and copies of this test running at once
  // on a loaded machine would each spin a team of eight at the runtime's barriers.
  auto standInConfiguration = platform::LocalSystemModelConfiguration::standard;
  standInConfiguration.maximumThreads = 2;
  auto standIn = platform::makeSystemLanguageModel(ai::InstalledLocalModel::create(installed), standInConfiguration);
  ASSERT_EQ(standIn->availability().unavailableReason, std::nullopt);

  const auto first = testing::fliteSpeech("Alex, can you send the budget report to the whole team today?", kRate, folder.path());
  const auto second = testing::fliteSpeech("Alex, thank you, that would help the whole team a lot.", kRate, folder.path());
  const std::size_t lead = kRate / 2;
  const std::size_t secondAt = lead + first.size() + 2 * kRate;
  const std::size_t total = secondAt + second.size() + 3 * kRate / 2;
  std::vector<float> remote(total, 0.0f), microphone(total, 0.0f);
  place(remote, first, lead);
  place(remote, second, secondAt);

  CallCapture capture;
  auto session = sessionOn(capture, recognizer, std::make_shared<ai::SystemFoundationModelBackend>(standIn), catchUpConfiguration());
  std::vector<ai::LiveRecapNameAlertEvent> alerts;
  session->onNameAlert = [&](const ai::LiveRecapNameAlertEvent& e) { alerts.push_back(e); };
  capture.engine->startRecording(std::nullopt, "Live recap", folder.path());
  session->start(ai::LiveRecapSettings(true, 2, 60, true, true));
  ASSERT_TRUE(testing::runMainUntil([&] { return session->isListening() && capture.source->installed.load(); }, 10s));
  auto player = capture.play(remote, microphone);
  // As above: the main loop waits until the first sentence has settled before it sees the name.
  ASSERT_TRUE(testing::eventually([&] { return recognizer->fed(2, static_cast<double>(secondAt) / kRate); }, 60s));
  auto secondHeard = [&] {
    for (const auto& l : session->buffer().lines())
      if (l.track == ai::LiveRecapTrack::remote && l.text.find("alex") != std::string::npos && l.text.find("help") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(testing::runMainUntil([&] { return capture.sent.load() && alerts.size() >= 2 && secondHeard(); }, 90s))
      << "alerts " << alerts.size() << ", lines " << session->buffer().lines().size() << ": " << [&] {
           std::string t;
           for (const auto& l : session->buffer().lines()) t += l.text + " | ";
           return t;
         }();
  testing::runMainUntil([] { return false; }, 500ms);

  // The name in both sentences, 45 s of cooldown: one mention, and its catch-up from the model.
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].kind, ai::LiveRecapNameAlertEvent::Kind::mentioned);
  EXPECT_EQ(alerts[1].kind, ai::LiveRecapNameAlertEvent::Kind::catchUp);
  ASSERT_TRUE(alerts[1].summary) << "the model's answer gave no summary";
  EXPECT_FALSE(alerts[1].summary->headline.empty());
  EXPECT_EQ(session->currentSnapshot().summary, alerts[1].summary);

  // A refresh the user asks for goes to the model again and stores its answer.
  const auto before = session->currentSnapshot().summaryUpdatedAt;
  session->refreshNow();
  ASSERT_TRUE(testing::runMainUntil([&] { return session->currentSnapshot().summaryUpdatedAt != before; }, 60s));
  ASSERT_TRUE(session->currentSnapshot().summary);
  EXPECT_FALSE(session->currentSnapshot().summary->headline.empty());

  session->stop();
  capture.engine->stopRecording();
  ASSERT_TRUE(testing::runMainUntil([&] { return !capture.source->installed.load(); }, 10s));
}

}  // namespace
}  // namespace murmory
