// The three cloud transcribers end to end on a two-track movie written as the capture writes it,
// against loopback stand-ins of the services: the chunk files they send (probed with ffprobe), the
// requests' headers, and the stitched transcripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>

#include "AudioTrackTestSupport.h"
#include "Intelligence/CloudAccessRequiredError.h"
#include "Intelligence/DeepgramTranscriber.h"
#include "Intelligence/GeminiTranscriber.h"
#include "Intelligence/MurmoryCloudTranscriber.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/Transcription/TranscriptQualityValidator.h"
#include "Intelligence/Transcription/TranscriptionResult.h"
#include "Platform/Keychain.h"
#include "Platform/UserDefaults.h"
#include "Platform/Concurrency.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string base64Decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  std::uint32_t buffer = 0;
  for (char c : text) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

void writeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Probe {
  std::string codec;
  int rate = 0;
  int channels = 0;
  double duration = 0;
};

Probe probe(const fs::path& file) {
  const fs::path out = file.string() + ".probe";
  const std::string command = "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                              "-show_entries format=duration -of default=noprint_wrappers=1 '" + file.string() + "' > '" +
                              out.string() + "'";
  EXPECT_EQ(testing::run(command), 0);
  Probe p;
  std::istringstream lines(readText(out));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") p.codec = value;
    if (key == "sample_rate") p.rate = std::stoi(value);
    if (key == "channels") p.channels = std::stoi(value);
    if (key == "duration") p.duration = std::stod(value);
  }
  return p;
}

// The file decoded to float samples (all channels interleaved) at its own rate.
std::vector<float> decodeFloat(const fs::path& file, int channels) {
  const fs::path raw = file.string() + ".f32";
  EXPECT_EQ(testing::run("ffmpeg -nostdin -loglevel error -y -i '" + file.string() + "' -f f32le -ac " +
                         std::to_string(channels) + " '" + raw.string() + "'"),
            0);
  const std::string bytes = readText(raw);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

double rms(const std::vector<float>& interleaved, int channels, int channel, int rate, double from, double to) {
  double sum = 0;
  std::int64_t n = 0;
  for (auto i = static_cast<std::int64_t>(from * rate); i < static_cast<std::int64_t>(to * rate); ++i) {
    const auto at = static_cast<std::size_t>(i * channels + channel);
    if (at >= interleaved.size()) break;
    sum += interleaved[at] * interleaved[at];
    ++n;
  }
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

// A 20 s recording: the microphone speaks (a 440 Hz tone at half scale) 1-4 s and 10-13 s, the
// system audio (880 Hz, half scale) 5-9 s and 14-19 s; silence between.
class CloudRecording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new murmory::testing::TempFolder();
    const auto tone = [](const fs::path& file, int frequency, const std::string& on, int channels) {
      const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"aevalsrc='if(" + on + ",0.5*sin(2*PI*" +
                                  std::to_string(frequency) + "*t),0)':s=48000:d=20\" -ac " + std::to_string(channels) +
                                  " '" + file.string() + "'";
      ASSERT_EQ(testing::run(command), 0);
    };
    tone(*folder_ / "mic.wav", 440, "between(t,1,4)+between(t,10,13)", 1);
    tone(*folder_ / "system.wav", 880, "between(t,5,9)+between(t,14,19)", 2);
    testing::writeCaptureMovie(*folder_ / "meeting.mov", *folder_ / "mic.wav", *folder_ / "system.wav");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path movie() { return *folder_ / "meeting.mov"; }

  // No "Murmory_*" folder is left in the test's temporary folder.
  bool workFoldersGone() const {
    for (const auto& entry : fs::directory_iterator(temp.path()))
      if (entry.path().filename().string().rfind("Murmory_", 0) == 0) return false;
    return true;
  }

  void TearDown() override {
    server.stop();
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.message.find("secret-key"), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("tok-1"), std::string::npos) << r.message;
    }
  }

  // The transcription engine with its settings in the test's folder and the test's transcribers.
  std::unique_ptr<TranscriptionEngine> engine(TranscriptionEngine::CloudServices services) {
    auto made = std::make_unique<TranscriptionEngine>(inventory, defaults, *keychain);
    made->setCloudServices(std::move(services));
    return made;
  }
  static TranscriptionEngine::TranscriptionResult engineTranscribes(TranscriptionEngine& engine, TranscriptionProvider provider) {
    TranscriptionEngine::TranscriptionRequest request;
    request.audioURL = movie();
    request.provider = provider;
    return engine.transcribe(request);
  }
  // The engine's error for a transcription through `provider`: its case and its message.
  static std::pair<TranscriptionErrorCode, std::string> engineFailure(TranscriptionEngine& engine,
                                                                      TranscriptionProvider provider) {
    try {
      engineTranscribes(engine, provider);
    } catch (const TranscriptionEngine::TranscriptionError& e) {
      return {e.code(), e.message()};
    }
    return {TranscriptionErrorCode::transcriptionFailed, "no error"};
  }

  static murmory::testing::TempFolder* folder_;
  murmory::testing::TempFolder temp;
  platform::UserDefaults defaults{temp / "defaults.json"};
  std::unique_ptr<platform::Keychain> keychain = platform::makeMemoryKeychain();
  std::shared_ptr<LocalSpeechModelInventory> inventory = std::make_shared<LocalSpeechModelInventory>(
      temp / "hf", temp / "toolkit", SpeechModelDownloadJournal{temp / "journal"}, std::vector<SpeechToolkitRepository>{});
  murmory::testing::LogCapture logs;
  asio::io_context context;
  std::shared_ptr<platform::HttpClient> client = std::make_shared<platform::HttpClient>();
  murmory::testing::LoopbackServer server;
  std::mutex mutex;
};

murmory::testing::TempFolder* CloudRecording::folder_ = nullptr;

// --- Gemini ---

class GeminiEndToEnd : public CloudRecording {
 protected:
  void SetUp() override {
    server.routes().Post(R"(/v1beta/models/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      keys.push_back(req.get_header_value("x-goog-api-key"));
      const json body = json::parse(req.body);
      const auto index = chunks.size();
      const fs::path chunk = temp / ("sent-" + std::to_string(index) + ".m4a");
      writeFile(chunk, base64Decode(body["contents"][0]["parts"][0]["inline_data"]["data"].get<std::string>()));
      chunks.push_back(chunk);
      prompts.push_back(body["contents"][0]["parts"][1]["text"].get<std::string>());
      std::string text = answers.empty() ? R"({"segments":[]})" : answers.front();
      if (!answers.empty()) answers.pop_front();
      res.set_content(json{{"candidates", json::array({{{"finishReason", "STOP"},
                                                        {"content", {{"parts", json::array({{{"text", text}}})}}}}})}}
                          .dump(),
                      "application/json");
    });
    server.start();
  }

  std::shared_ptr<GeminiTranscriber> transcriber(std::optional<UserIdentity> identity = std::nullopt) {
    GeminiTranscriber::Configuration configuration;
    configuration.chunkDuration = 8;
    configuration.chunkOverlap = 1;
    return std::make_shared<GeminiTranscriber>(client, server.url(""), [identity] { return identity; }, configuration,
                                               [](double) -> asio::awaitable<void> { co_return; }, temp.path());
  }
  std::vector<TranscriptionSegment> transcribe(std::optional<UserIdentity> identity = std::nullopt) {
    return murmory::testing::runCoroutine(context, transcriber(identity)->transcribe(movie(), " secret-key ", "gemini-3.5-flash"));
  }

  std::deque<std::string> answers;
  std::vector<fs::path> chunks;
  std::vector<std::string> keys, prompts;
};

TEST_F(GeminiEndToEnd, ChunksAreMonoMixesOfTheirRangeAndTheTranscriptIsStitchedOnce) {
  // Ranges 0-8, 7-15, 14-20; chunk 1 hears again what chunk 0 said in the overlap.
  answers = {R"({"segments":[{"start":1,"end":4,"speaker":"You","text":"one two"},
                             {"start":7.2,"end":7.8,"speaker":"Speaker 1","text":"three"}]})",
             R"({"segments":[{"start":0.2,"end":0.8,"speaker":"Speaker 1","text":"Three."},
                             {"start":3,"end":6,"speaker":"Jane","text":"four five"}]})",
             R"({"segments":[]})"};
  const auto segments = transcribe(UserIdentity("Jane Doe", {"JD"}, ""));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(keys, (std::vector<std::string>(3, "secret-key")));
  EXPECT_NE(prompts[0].find("- Spell the user's names as: Jane Doe, Jane, JD."), std::string::npos);
  const double lengths[] = {8, 8, 6};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Probe p = probe(chunks[i]);
    EXPECT_EQ(p.codec, "aac");
    EXPECT_EQ(p.rate, 44100);
    EXPECT_EQ(p.channels, 1);
    EXPECT_NEAR(p.duration, lengths[i], 0.1) << i;
  }
  // Chunk 1 (7-15 s): time 0 is 7 s of the recording. The system tone of 5-9 s is heard until
  // 2 s, at half the track's level; silence 2-3 s; the microphone from 3 s.
  const auto samples = decodeFloat(chunks[1], 1);
  EXPECT_NEAR(rms(samples, 1, 0, 44100, 0.2, 1.8), 0.25 / std::sqrt(2.0), 0.04);
  EXPECT_LT(rms(samples, 1, 0, 44100, 2.2, 2.8), 0.01);
  EXPECT_GT(rms(samples, 1, 0, 44100, 3.2, 5.8), 0.1);

  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text, "one two");
  EXPECT_EQ(segments[0].speaker, TranscriptionEngine::Speaker::user());
  EXPECT_EQ(segments[1].text, "three");
  EXPECT_NEAR(segments[1].start, 7.2, 1e-9);
  EXPECT_EQ(segments[2].text, "four five");
  EXPECT_NEAR(segments[2].start, 10, 1e-9);
  EXPECT_EQ(segments[2].speaker, TranscriptionEngine::Speaker::user());
  EXPECT_TRUE(workFoldersGone());
}

TEST_F(GeminiEndToEnd, ABadAnswerIsAskedOnceMoreAndTwoFailTheWhole) {
  const std::string repetitive = [] {
    json segments = json::array();
    for (int i = 0; i < 12; ++i) segments.push_back({{"start", i * 0.5}, {"end", i * 0.5 + 0.4}, {"speaker", "You"}, {"text", "same"}});
    return json{{"segments", segments}}.dump();
  }();
  answers = {repetitive, R"({"segments":[{"start":1,"end":2,"speaker":"You","text":"fine"}]})"};
  EXPECT_EQ(transcribe().size(), 1u);
  EXPECT_EQ(chunks.size(), 4u);  // chunk 0 twice, then chunks 1 and 2
  EXPECT_TRUE(logs.contains("GeminiTranscriber",
                            "[Gemini] Chunk 1 failed quality validation: " +
                                platform::failure(TranscriptQualityError::repetitiveOutput()).text + "; retrying once"));

  chunks.clear();
  answers = {repetitive, repetitive};
  try {
    transcribe();
    ADD_FAILURE() << "no error";
  } catch (const GeminiError& e) {
    EXPECT_EQ(e.code(), GeminiErrorCode::invalidTranscript);
  }
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(workFoldersGone());
}

TEST_F(GeminiEndToEnd, ABlankKeyAndAnUnreadableRecordingSendNothing) {
  GeminiTranscriber transcriber(client, server.url(""), {}, GeminiTranscriber::Configuration::standard, {}, temp.path());
  EXPECT_THROW(murmory::testing::runCoroutine(context, transcriber.transcribe(movie(), "  ", "gemini-3.5-flash")),
               GeminiError);
  writeFile(temp / "broken.mov", "not a movie");
  try {
    murmory::testing::runCoroutine(context, transcriber.transcribe(temp / "broken.mov", "k", "gemini-3.5-flash"));
    ADD_FAILURE() << "no error";
  } catch (const GeminiError& e) {
    EXPECT_EQ(e.code(), GeminiErrorCode::audioEncodingFailed);
  }
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(workFoldersGone());
}

TEST_F(GeminiEndToEnd, TheEnginesGeminiPathSendsTheKeyedRecordingAndFoldsChunkSpeakers) {
  answers = {R"({"segments":[{"start":1,"end":4,"speaker":"You","text":"one two"}]})",
             R"({"segments":[{"start":0.2,"end":1.5,"speaker":"Speaker 1","text":"three"}]})", R"({"segments":[]})"};
  auto e = engine({.gemini = transcriber()});
  EXPECT_EQ(engineFailure(*e, TranscriptionProvider::gemini),
            std::pair(TranscriptionErrorCode::configurationError, std::string("Gemini API key is not configured")));
  EXPECT_TRUE(chunks.empty());

  e->configureGemini("secret-key", GeminiModel{"gemini-3.5-flash"});
  const auto result = engineTranscribes(*e, TranscriptionProvider::gemini);
  EXPECT_EQ(keys, (std::vector<std::string>(3, "secret-key")));
  ASSERT_EQ(result.segments.size(), 2u);
  EXPECT_EQ(result.segments[0].speaker, TranscriptionEngine::Speaker::user());
  EXPECT_FLOAT_EQ(result.segments[0].confidence, 0.9f);
  // Chunk 1's first remote voice is 100 across chunks; the transcript shows it as the first one.
  EXPECT_EQ(result.segments[1].speaker, TranscriptionEngine::Speaker::remote(0));
  EXPECT_EQ(result.segments[1].diarizationCluster, 100);
  EXPECT_NEAR(result.segments[1].start, 7.2, 1e-9);
  EXPECT_EQ(result.text, "one two three");
  EXPECT_EQ(result.language, "en");
  EXPECT_TRUE(workFoldersGone());

  // The transcriber's failure is the engine's Gemini error with its text.
  answers = {"not json", "not json"};
  chunks.clear();
  EXPECT_EQ(engineFailure(*e, TranscriptionProvider::gemini),
            std::pair(TranscriptionErrorCode::geminiError, std::string(GeminiError::invalidResponse().what())));
}

// --- Deepgram ---

class DeepgramEndToEnd : public CloudRecording {
 protected:
  void SetUp() override {
    server.routes().Post("/v1/listen", [this](const httplib::Request& req, httplib::Response& res) {
      if (onRequest) onRequest();
      std::lock_guard lock(mutex);
      authorization = req.get_header_value("Authorization");
      contentType = req.get_header_value("Content-Type");
      target = req.target;
      writeFile(temp / "sent.m4a", req.body);
      res.status = status;
      res.set_content(answer, "application/json");
    });
    server.start();
  }
  std::shared_ptr<DeepgramTranscriber> transcriber() {
    return std::make_shared<DeepgramTranscriber>(client, server.url(""), temp.path());
  }
  std::vector<TranscriptionSegment> transcribe(const fs::path& recording) {
    DeepgramTranscriber transcriber(client, server.url(""), temp.path());
    return murmory::testing::runCoroutine(context, transcriber.transcribe(recording, "secret-key", "nova-3", {"Zoë"}));
  }

  std::function<void()> onRequest;
  int status = 200;
  std::string answer = R"({"results":{"utterances":[{"start":5,"end":9,"transcript":"later","channel":1,"speaker":0},
                                                     {"start":1,"end":4,"transcript":"first","channel":0,"speaker":1}]}})";
  std::string authorization, contentType, target;
};

TEST_F(DeepgramEndToEnd, TheMicrophoneIsChannelZeroOfOneTwoChannelUpload) {
  const auto segments = transcribe(movie());
  EXPECT_EQ(authorization, "Token secret-key");
  EXPECT_EQ(contentType, "audio/mp4");
  EXPECT_EQ(target, "/v1/listen?model=nova-3&multichannel=true&diarize=true&punctuate=true&utterances=true&keyterm=Zo%C3%AB");
  const Probe p = probe(temp / "sent.m4a");
  EXPECT_EQ(p.codec, "aac");
  EXPECT_EQ(p.channels, 2);
  EXPECT_NEAR(p.duration, 20, 0.2);
  const auto samples = decodeFloat(temp / "sent.m4a", 2);
  EXPECT_GT(rms(samples, 2, 0, p.rate, 1.5, 3.5), 0.2);   // the microphone on the left
  EXPECT_LT(rms(samples, 2, 1, p.rate, 1.5, 3.5), 0.01);
  EXPECT_LT(rms(samples, 2, 0, p.rate, 5.5, 8.5), 0.01);  // the system audio on the right
  EXPECT_GT(rms(samples, 2, 1, p.rate, 5.5, 8.5), 0.2);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].speaker, TranscriptionEngine::Speaker::user());
  EXPECT_EQ(segments[0].microphoneSpeaker, 1);
  EXPECT_EQ(segments[1].speaker, TranscriptionEngine::Speaker::remote(0));
  EXPECT_TRUE(workFoldersGone());
}

TEST_F(DeepgramEndToEnd, ARefusalLeavesNoExportBehindAndARecordingWithoutAudioGoesAsItIs) {
  status = 401;
  answer = R"({"err_msg":"bad key"})";
  try {
    transcribe(movie());
    ADD_FAILURE() << "no error";
  } catch (const DeepgramError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Deepgram API error: Deepgram returned HTTP 401: ") + answer);
  }
  EXPECT_TRUE(workFoldersGone());

  status = 200;
  answer = R"({"results":{}})";
  ASSERT_EQ(testing::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=black:s=64x64:d=1 -c:v mpeg4 '" +
                         (temp / "video.mp4").string() + "'"),
            0);
  EXPECT_TRUE(transcribe(temp / "video.mp4").empty());
  EXPECT_EQ(readText(temp / "sent.m4a"), readText(temp / "video.mp4"));
  EXPECT_TRUE(workFoldersGone());
}

TEST_F(DeepgramEndToEnd, TheEnginesDeepgramPathSendsTheUsersNamesAsKeyTerms) {
  auto e = engine({.deepgram = transcriber()});
  EXPECT_EQ(engineFailure(*e, TranscriptionProvider::deepgram),
            std::pair(TranscriptionErrorCode::configurationError, std::string("Deepgram API key is not configured")));
  EXPECT_TRUE(target.empty());

  auto config = e->currentConfig();
  config.deepgramAPIKey = "secret-key";
  e->setConfig(config);
  UserIdentity("Zoë Adams", {}, "").save(defaults);
  const auto result = engineTranscribes(*e, TranscriptionProvider::deepgram);
  EXPECT_EQ(authorization, "Token secret-key");
  EXPECT_EQ(target, "/v1/listen?model=nova-3&multichannel=true&diarize=true&punctuate=true&utterances=true"
                    "&keyterm=Zo%C3%AB%20Adams&keyterm=Zo%C3%AB");
  ASSERT_EQ(result.segments.size(), 2u);
  EXPECT_EQ(result.segments[0].speaker, TranscriptionEngine::Speaker::user());
  EXPECT_EQ(result.segments[1].speaker, TranscriptionEngine::Speaker::remote(0));
  EXPECT_EQ(result.text, "first later");
  EXPECT_TRUE(workFoldersGone());

  status = 401;
  answer = R"({"err_msg":"bad key"})";
  EXPECT_EQ(engineFailure(*e, TranscriptionProvider::deepgram),
            std::pair(TranscriptionErrorCode::deepgramError, "Deepgram API error: Deepgram returned HTTP 401: " + answer));

  // Stopped while the upload waits for its answer: the transcription ends as cancelled at once
  // (the server holds its answer until then) and leaves no export behind. The server's handler
  // owns what it uses: the cancelled transcription can return, and this body end, before the
  // handler is past its stop request.
  struct Gate {
    std::mutex held;
    std::condition_variable released;
    bool over = false;
  };
  const auto gate = std::make_shared<Gate>();
  std::stop_source stop;
  onRequest = [stop, gate]() mutable {
    stop.request_stop();
    std::unique_lock lock(gate->held);
    gate->released.wait_for(lock, std::chrono::seconds(10), [&] { return gate->over; });
  };
  TranscriptionEngine::TranscriptionRequest request;
  request.audioURL = movie();
  request.provider = TranscriptionProvider::deepgram;
  try {
    e->transcribe(request, stop.get_token());
    ADD_FAILURE() << "not cancelled";
  } catch (const platform::ConcurrencyError& error) {
    EXPECT_EQ(error.code(), platform::ConcurrencyErrorCode::cancelled);
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  {
    std::lock_guard lock(gate->held);
    gate->over = true;
  }
  gate->released.notify_all();
  EXPECT_TRUE(workFoldersGone());
}

// --- The maker's cloud ---

class MakerCloudEndToEnd : public CloudRecording {
 protected:
  void SetUp() override {
    server.routes().Post("/v1/cloud/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      authorizations.push_back(req.get_header_value("Authorization"));
      const auto& file = req.get_file_value("file");
      const fs::path sent = temp / ("sent-" + file.filename);
      writeFile(sent, file.content);
      files.push_back(file.filename);
      prompts.push_back(req.has_file("prompt") ? req.get_file_value("prompt").content : "<none>");
      const int index = std::stoi(file.filename.substr(8));  // "meeting-N.m4a"
      probes[index] = probe(sent);
      if (rejectAll) {
        res.status = 401;
        return;
      }
      res.set_content(json{{"segments", json::array({{{"start", 0.5}, {"end", 1.0}, {"text", " chunk " + std::to_string(index) + " "}}})}}.dump(),
                      "application/json");
    });
    server.start();
  }
  // On `base` (none: the loopback server; empty: not configured).
  std::shared_ptr<MurmoryCloudTranscriber> transcriber(std::optional<std::string> prompt,
                                                       std::optional<std::string> base = std::nullopt) {
    CloudChunkingConfiguration chunking;
    chunking.maxChunkDuration = 8;
    chunking.cutSearchWindow = 3;
    chunking.fallbackOverlap = 1;
    chunking.minimumChunkDuration = 2;
    MurmoryCloudTranscriber::SessionRejected onRejected = [this](const std::string& t) -> asio::awaitable<void> {
      rejected.push_back(t);
      co_return;
    };
    // The mix-down in the test's own temporary folder, so that its removal can be checked.
    MurmoryCloudTranscriber::MixDown mixDown = [this](const fs::path& recording, std::stop_token stop) {
      return AudioTrackExtractor({}, temp.path()).prepareTranscriptionReadyMonoWav(recording, stop);
    };
    return std::make_shared<MurmoryCloudTranscriber>(client, base.value_or(server.url("")), onRejected, prompt,
                                                     chunking, [](double) -> asio::awaitable<void> { co_return; }, mixDown);
  }
  std::vector<TranscriptionSegment> transcribe(const std::string& token) {
    return murmory::testing::runCoroutine(context, transcriber("Jane Doe, Jane")->transcribe(movie(), token));
  }
  // The engine with the account's token and maker transcribers on `base`.
  std::unique_ptr<TranscriptionEngine> makerEngine(std::optional<std::string> token,
                                                   std::optional<std::string> base = std::nullopt) {
    TranscriptionEngine::CloudServices services;
    services.makerCloud = [this, base](std::optional<std::string> prompt) { return transcriber(std::move(prompt), base); };
    services.sessionToken = [token] { return token; };
    return engine(std::move(services));
  }

  std::vector<std::string> authorizations, files, prompts, rejected;
  std::map<int, Probe> probes;
  bool rejectAll = false;
};

TEST_F(MakerCloudEndToEnd, ChunksCutInPausesAreSentAsMonoAacAndStitched) {
  const auto segments = transcribe("tok-1");
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(authorizations, std::vector<std::string>(files.size(), "Bearer tok-1"));
  EXPECT_EQ(prompts, std::vector<std::string>(files.size(), "Jane Doe, Jane"));
  double total = 0;
  for (const auto& [index, p] : probes) {
    EXPECT_EQ(p.codec, "aac") << index;
    EXPECT_EQ(p.rate, 16000) << index;
    EXPECT_EQ(p.channels, 1) << index;
    EXPECT_LE(p.duration, 8.1) << index;
    total += p.duration;
  }
  // The tones leave pauses in every search window: the chunks meet without overlapping.
  EXPECT_NEAR(total, 20, 0.3);
  ASSERT_EQ(segments.size(), files.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].text, "chunk " + std::to_string(i + 1));
    EXPECT_EQ(segments[i].speaker, TranscriptionEngine::Speaker::remote(1));
    if (i > 0) {
      EXPECT_GT(segments[i].start, segments[i - 1].start);
    }
  }
  EXPECT_TRUE(workFoldersGone());
}

TEST_F(MakerCloudEndToEnd, ARefusedSessionIsReportedWithItsTokenAndNoTokenOrHostSendsNothing) {
  rejectAll = true;
  EXPECT_THROW(transcribe("tok-1"), CloudAccessRequiredError);
  ASSERT_FALSE(rejected.empty());
  EXPECT_EQ(rejected.front(), "tok-1");
  EXPECT_TRUE(workFoldersGone());

  EXPECT_THROW(transcribe(""), CloudAccessRequiredError);
  CloudChunkingConfiguration chunking;
  MurmoryCloudTranscriber unconfigured(client, "", {}, std::nullopt, chunking);
  try {
    murmory::testing::runCoroutine(context, unconfigured.transcribe(movie(), "tok-1"));
    ADD_FAILURE() << "no error";
  } catch (const CloudTranscriptionError& e) {
    EXPECT_EQ(std::string(e.what()), MurmoryCloudTranscriber::notConfiguredMessage);
  }
  // The refused call's uploads may still reach the server after it returned (the server reads a
  // body the client has stopped waiting for); the calls without a token or a host add none.
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(authorizations.begin(), authorizations.end(), "Bearer tok-1"),
            static_cast<std::ptrdiff_t>(authorizations.size()));
}

TEST_F(MakerCloudEndToEnd, TheEnginesMakerPathUploadsWithTheSessionAndTheUsersNames) {
  const auto signIn = std::pair(TranscriptionErrorCode::cloudError,
                                std::string("Sign in to Murmory Cloud in Settings → Plans to use cloud transcription."));
  EXPECT_EQ(engineFailure(*makerEngine(std::nullopt), TranscriptionProvider::murmoryCloud), signIn);
  EXPECT_EQ(engineFailure(*makerEngine(""), TranscriptionProvider::murmoryCloud), signIn);
  EXPECT_EQ(engineFailure(*makerEngine("tok-1", ""), TranscriptionProvider::murmoryCloud),
            std::pair(TranscriptionErrorCode::cloudError, std::string(MurmoryCloudTranscriber::notConfiguredMessage)));
  EXPECT_TRUE(files.empty());

  UserIdentity("Jane Doe", {"JD"}, "").save(defaults);
  const auto result = engineTranscribes(*makerEngine("tok-1"), TranscriptionProvider::murmoryCloud);
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(authorizations, std::vector<std::string>(files.size(), "Bearer tok-1"));
  EXPECT_EQ(prompts, std::vector<std::string>(files.size(), "Jane Doe, Jane, JD"));
  ASSERT_EQ(result.segments.size(), files.size());
  EXPECT_EQ(result.segments[0].text, "chunk 1");
  EXPECT_EQ(result.segments[0].speaker, TranscriptionEngine::Speaker::remote(1));
  EXPECT_EQ(result.segments[0].diarizationCluster, 1);
  EXPECT_EQ(result.text.rfind("chunk 1 chunk 2", 0), 0u);
  EXPECT_EQ(result.language, "en");
  EXPECT_TRUE(result.voiceClusters.empty());
  EXPECT_TRUE(workFoldersGone());
}

}  // namespace
}  // namespace murmory::ai
