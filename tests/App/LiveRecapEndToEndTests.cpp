// The live recap end to end on this machine's own pieces: the capture engine (on the in-memory
// sound server) delivering both tracks through the application's audio source, the tap, real
// pocketsphinx on flite speech, and the scripted on-device model. The remote side's sentence is
// echoed into the microphone; it names the user.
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
#include "Intelligence/RAG/SystemFoundationModelBackend.h"
#include "Platform/FakeAudioCapture.h"
#include "Platform/FakePowerState.h"
#include "Platform/FakeSystemLanguageModel.h"
#include "support/Eventually.h"
#include "support/FliteSpeech.h"
#include "support/Installed.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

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

TEST(LiveRecapEndToEndTest, TheEchoStaysOutAndTheUsersNameBringsOneAlertAndItsCatchUp) {
  auto recognizer = std::make_shared<CountingRecognizer>(std::make_shared<ai::PocketsphinxStreamingRecognizer>());
  MURMORY_REQUIRE_INSTALLED(recognizer->isAvailable(), "pocketsphinx-en-us");
  testing::TempFolder folder;
  constexpr int rate = 48000;
  const auto remoteSpeech = testing::fliteSpeech("Alex, can you send the budget report to the whole team today?", rate, folder.path());
  const auto userSpeech = testing::fliteSpeech("Sure, I will do that right after lunch.", rate, folder.path());

  // Remote: 0.5 s of silence, the sentence, then silence. Microphone: the sentence 150 ms later at
  // -12 dB, then the user's own sentence 2 s after it, then silence.
  const std::size_t lead = rate / 2;
  const std::size_t echoDelay = rate * 150 / 1000;
  const std::size_t userAt = lead + remoteSpeech.size() + 2 * rate;
  const std::size_t total = userAt + userSpeech.size() + 3 * rate / 2;
  std::vector<float> remote(total, 0.0f), microphone(total, 0.0f);
  for (std::size_t i = 0; i < remoteSpeech.size(); ++i) {
    remote[lead + i] = remoteSpeech[i];
    microphone[lead + echoDelay + i] += remoteSpeech[i] * 0.251f;
  }
  for (std::size_t i = 0; i < userSpeech.size(); ++i) microphone[userAt + i] += userSpeech[i];

  auto audio = std::make_shared<platform::FakeAudioCaptureService>();
  audio->setDevices({{"mic", "mic", false, true, rate, 1}, {"spk.monitor", "spk", true, false, rate, 2}}, "mic", "spk.monitor");
  sonvelt::CapturePermissions granted;
  granted.microphoneStatus = [] { return 3; };
  granted.requestMicrophone = [] { return true; };
  granted.screenCaptureGranted = [] { return true; };
  granted.requestScreenCapture = [] { return true; };
  auto engine = sonvelt::AudioCaptureEngine::create(sonvelt::SystemAudioWatchdogConfiguration::standard, granted, audio);
  engine->waitForPendingEvents();
  auto source = std::make_shared<ObservedSource>(std::make_shared<app::LiveRecapEngineSource>(engine));

  auto model = std::make_shared<platform::FakeSystemLanguageModel>();
  model->contextSizeValue = 4096;
  model->instructionsTokens = 50;
  model->promptTokenCounter = [](std::string_view text) { return static_cast<std::int64_t>(text.size() / 4 + 1); };
  model->addReply(platform::FakeSystemLanguageModel::Reply::withText("Budget report\n- Alex sends it to the team today"));

  auto configuration = ai::LiveRecapConfiguration::standard;
  configuration.refreshCheckSeconds = 3600;  // no automatic refresh competes with the catch-up
  configuration.nameCatchUpDelaySeconds = 3;
  ai::LiveRecapSession::Dependencies d;
  d.audioSource = source;
  d.transcriber = std::make_shared<ai::LiveSpeechTranscriber>("en_US", configuration, recognizer);
  d.generator = std::make_shared<ai::LiveRecapGenerator>(std::make_shared<ai::SystemFoundationModelBackend>(model),
                                                         []() -> asio::awaitable<bool> { co_return false; }, configuration);
  auto power = std::make_shared<platform::FakePowerState>();
  d.makePowerMonitor = [power] { return std::make_shared<ai::LiveRecapPowerMonitor>(power, std::chrono::hours(1)); };
  d.configuration = configuration;
  d.nameProvider = [] { return std::vector<std::string>{"Alex"}; };
  auto session = ai::LiveRecapSession::create(d);
  std::vector<ai::LiveRecapNameAlertEvent> alerts;
  session->onNameAlert = [&](const ai::LiveRecapNameAlertEvent& e) { alerts.push_back(e); };

  engine->startRecording(std::nullopt, "Live recap", folder.path());
  session->start(ai::LiveRecapSettings(true, 2, 60, true, true));
  ASSERT_TRUE(testing::runMainUntil([&] { return session->isListening() && source->installed.load(); }, 10s));

  // 20-ms buffers at about five times real time, from a thread of their own as the sound server's.
  std::atomic<bool> sent{false};
  std::jthread player([&] {
    const std::size_t step = rate / 50;
    for (std::size_t at = 0; at + step <= total; at += step) {
      platform::AudioPcmBuffer mono;
      mono.sampleRate = rate;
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
  // The catch-up reads the window a fixed delay after the session sees the name, which it may do
  // from the unsettled words long before the sentence settles; on a loaded machine the recognizer
  // can take longer than that delay, and the catch-up finds no line. The main loop stays idle until
  // the remote track has been fed the sentence and the silence after it, so the name and the
  // settled sentence reach the session together.
  ASSERT_TRUE(testing::eventually([&] { return recognizer->fed(2, static_cast<double>(userAt) / rate); }, 60s))
      << "the recognizers were not fed past the remote sentence";
  auto heardUser = [&] {
    for (const auto& l : session->buffer().lines())
      if (l.track == ai::LiveRecapTrack::you && l.text.find("lunch") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(testing::runMainUntil([&] { return sent.load() && alerts.size() >= 2 && heardUser(); }, 60s))
      << "alerts " << alerts.size() << ", lines " << session->buffer().lines().size();
  testing::runMainUntil([] { return false; }, 500ms);  // late events, if any, arrive

  const auto lines = session->buffer().lines();
  bool heardRemote = false;
  for (const auto& l : lines) {
    if (l.track == ai::LiveRecapTrack::remote && l.text.find("budget") != std::string::npos) heardRemote = true;
    if (l.track == ai::LiveRecapTrack::you) {
      EXPECT_EQ(l.text.find("budget"), std::string::npos) << "an echo was kept: " << l.text;
    }
  }
  EXPECT_TRUE(heardRemote);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].kind, ai::LiveRecapNameAlertEvent::Kind::mentioned);
  const ai::LiveRecapSummary expected{"Budget report", {"Alex sends it to the team today"}};
  EXPECT_EQ(alerts[1], ai::LiveRecapNameAlertEvent::catchUp(1, expected));
  EXPECT_EQ(session->currentSnapshot().summary, expected);

  session->stop();
  engine->stopRecording();
  ASSERT_TRUE(testing::runMainUntil([&] { return !source->installed.load(); }, 10s));
}

}  // namespace
}  // namespace murmory
