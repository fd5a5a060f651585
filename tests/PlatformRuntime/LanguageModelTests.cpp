#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <pthread.h>

#include "Platform/Runtime/FrameEmbeddingModel.h"
#include "Platform/Runtime/LanguageModel.h"
#include "Platform/Runtime/RuntimeSupport.h"
#include "Platform/Runtime/SharedLanguageModels.h"
#include "Platform/Runtime/TextEmbedder.h"
#include "Platform/Runtime/WhisperRecognizer.h"
#include "Platform/Threads.h"
#include "Platform/Unicode.h"
#include "PlatformRuntime/SpeechAudio.h"
#include "PlatformRuntime/TeamPlacement.h"
#include "PlatformRuntime/TinyModels.h"
#include "support/Eventually.h"

namespace murmory::platform {
namespace {

using testing::testFolder;
using testing::tinyModel;

// Two threads: the models are tiny, and the runtime's worker threads spin while they wait, which
// would load a shared machine running many tests at once for nothing.
LanguageModelConfiguration testConfiguration() {
  auto c = LanguageModelConfiguration::standard;
  c.threads = 2;
  return c;
}

struct Generated {
  std::string text;
  std::vector<std::string> pieces;
  GenerationResult result;
};

Generated run(LanguageModel& model, std::string_view prompt, SamplingParameters p, std::stop_token stop = {}) {
  Generated g;
  g.result = model.generate(prompt, p, [&](std::string_view piece) {
    g.pieces.emplace_back(piece);
    g.text += piece;
    return true;
  }, stop);
  return g;
}

SamplingParameters greedy(int maxTokens) {
  SamplingParameters p;
  p.maxTokens = maxTokens;
  return p;
}

class LanguageModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), testConfiguration()).release(); }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static LanguageModel& model() { return *model_; }

 private:
  static inline LanguageModel* model_ = nullptr;
};

TEST_F(LanguageModelTest, LoadsTheTinyLlamaWithItsOwnShape) {
  EXPECT_EQ(model().architecture(), "llama");
  EXPECT_EQ(model().contextLength(), 8192u);
  EXPECT_GT(model().vocabularySize(), 259);
}

TEST_F(LanguageModelTest, GreedyOutputIsTheSameWhateverCameBefore) {
  const auto first = run(model(), "hello world", greedy(24));
  ASSERT_FALSE(first.text.empty());
  SamplingParameters warm;
  warm.maxTokens = 40;
  warm.temperature = 1.2;
  warm.topP = 0.9;
  warm.seed = 7;
  run(model(), "café 日本 the meeting notes", warm);
  const auto again = run(model(), "hello world", greedy(24));
  EXPECT_EQ(again.text, first.text);
  EXPECT_EQ(again.result.generatedTokens, first.result.generatedTokens);
  EXPECT_EQ(again.result.promptTokens, first.result.promptTokens);
}

TEST_F(LanguageModelTest, ConcurrentCallersGetTheirOwnGenerationOneAtATime) {
  const auto alone = run(model(), "the agenda", greedy(16));
  std::vector<std::string> outputs(4);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < outputs.size(); ++i)
    threads.emplace_back([&, i] { outputs[i] = run(model(), "the agenda", greedy(16)).text; });
  threads.clear();
  for (const auto& o : outputs) EXPECT_EQ(o, alone.text);
}

TEST_F(LanguageModelTest, SampledPiecesAreAlwaysWholeUtf8Characters) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SamplingParameters p;
    p.maxTokens = 64;
    p.temperature = 2.0;
    p.seed = seed;
    const auto g = run(model(), "日本 café 🙂", p);
    for (const auto& piece : g.pieces) {
      EXPECT_FALSE(piece.empty());
      EXPECT_TRUE(unicode::isValidUtf8(piece)) << "seed " << seed;
    }
  }
}

TEST_F(LanguageModelTest, StopsWhenAskedBetweenTokensOrByThePieceHandler) {
  // A piece may take several tokens (a character split across them); none follows the stop.
  std::stop_source source;
  int pieces = 0;
  auto result = model().generate("hello", greedy(100), [&](std::string_view) {
    ++pieces;
    source.request_stop();
    return true;
  }, source.get_token());
  EXPECT_EQ(result.end, GenerationEnd::stopped);
  EXPECT_EQ(pieces, 1);
  EXPECT_LT(result.generatedTokens, 100);

  pieces = 0;
  result = model().generate("hello", greedy(100), [&](std::string_view) { return ++pieces, false; });
  EXPECT_EQ(result.end, GenerationEnd::stopped);
  EXPECT_EQ(pieces, 1);
  EXPECT_LT(result.generatedTokens, 100);

  // A stop requested before the prompt is read ends the request without a piece.
  std::stop_source early;
  early.request_stop();
  pieces = 0;
  result = model().generate("hello world", greedy(100), [&](std::string_view) { return ++pieces, true; }, early.get_token());
  EXPECT_EQ(result.end, GenerationEnd::stopped);
  EXPECT_EQ(pieces, 0);

  // The model is usable afterwards and still deterministic.
  EXPECT_EQ(run(model(), "hello", greedy(8)).text, run(model(), "hello", greedy(8)).text);
}

TEST_F(LanguageModelTest, MaxTokensBoundsTheReply) {
  const auto g = run(model(), "hello", greedy(5));
  EXPECT_LE(g.result.generatedTokens, 5);
  if (g.result.end != GenerationEnd::endOfGeneration) {
    EXPECT_EQ(g.result.end, GenerationEnd::maxTokens);
  }
  EXPECT_EQ(run(model(), "hello", greedy(0)).result.generatedTokens, 0);
}

TEST_F(LanguageModelTest, TokenizerRoundTripsMultiByteWords) {
  const std::string text = "café naïve 日本語 🙂 hello world";
  const auto tokens = model().tokenize(text, false, true);
  EXPECT_EQ(model().detokenize(tokens), text);
  EXPECT_EQ(model().countTokens(text), tokens.size());
  EXPECT_EQ(model().tokenize("café", false, true).size(), 1u);  // a word of the vocabulary
  // Control-token text becomes one token when parsed, and stays text when not.
  EXPECT_EQ(model().tokenize("<|im_end|>", false, true).size(), 1u);
  EXPECT_GT(model().tokenize("<|im_end|>", false, false).size(), 1u);

  const auto ends = model().endOfGenerationTokens();
  const auto imEnd = model().tokenize("<|im_end|>", false, true).front();
  const auto endOfText = model().tokenize("<|endoftext|>", false, true).front();
  EXPECT_THAT(ends, ::testing::IsSupersetOf({imEnd, endOfText}));
  EXPECT_EQ(model().endOfSequenceToken(), std::optional<Token>(endOfText));
  // The end of sequence has text of its own only when control tokens are rendered.
  EXPECT_EQ(model().detokenize(std::vector<Token>{endOfText}), "");
  EXPECT_EQ(model().detokenize(std::vector<Token>{endOfText}, true), "<|endoftext|>");
}

TEST_F(LanguageModelTest, TokenIdsOutsideTheVocabularyAreRefused) {
  for (Token bad : {Token{-1}, static_cast<Token>(model().vocabularySize()), std::numeric_limits<Token>::max()}) {
    const std::vector<Token> tokens = {0, bad};
    try {
      model().detokenize(tokens);
      ADD_FAILURE() << "token " << bad << " was accepted";
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.code(), LanguageModelErrorCode::invalidToken);
    }
  }
}

TEST_F(LanguageModelTest, ChatTemplateIsTheModelsChatML) {
  const auto prompt = model().applyChatTemplate({{"system", "Be brief."}, {"user", "Summarise the meeting."}}, true);
  EXPECT_EQ(prompt,
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nSummarise the meeting.<|im_end|>\n"
            "<|im_start|>assistant\n");
  EXPECT_EQ(model().applyChatTemplate({{"user", "hi"}}, false), "<|im_start|>user\nhi<|im_end|>\n");
}

TEST_F(LanguageModelTest, SamplingSettingsOutOfRangeAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int maxTokens;
    double temperature, topP;
  };
  for (const auto& c : {Case{-1, 0, 1}, Case{8, nan, 1}, Case{8, inf, 1}, Case{8, -0.5, 1}, Case{8, 0.7, 0},
                        Case{8, 0.7, nan}, Case{8, 0.7, 1.5}}) {
    SamplingParameters p;
    p.maxTokens = c.maxTokens;
    p.temperature = c.temperature;
    p.topP = c.topP;
    try {
      model().generate("hello", p, {});
      ADD_FAILURE() << "accepted maxTokens " << c.maxTokens << " temperature " << c.temperature << " topP " << c.topP;
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.code(), LanguageModelErrorCode::invalidArgument);
    }
  }
}

TEST_F(LanguageModelTest, AGrammarKeepsTheAnswerToItWhateverTheWeightsPrefer) {
  // Random weights would write anything; the grammar leaves them a choice of two words, then the end.
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SamplingParameters p = greedy(16);
    p.grammar = "root ::= (\"yes\" | \"no\") \" please\"";
    if (seed > 1) {
      p.temperature = 1.5;
      p.seed = seed;
    }
    const auto g = run(model(), "hello world", p);
    EXPECT_THAT(g.text, ::testing::AnyOf("yes please", "no please")) << "seed " << seed;
    EXPECT_EQ(g.result.end, GenerationEnd::endOfGeneration);
  }
}

TEST_F(LanguageModelTest, AGrammarThatDoesNotParseAndThreadSettingsOutOfRangeAreRefused) {
  auto refused = [&](SamplingParameters p) {
    try {
      model().generate("hello", p, {});
    } catch (const LanguageModelError& e) {
      return e.code() == LanguageModelErrorCode::invalidArgument;
    }
    return false;
  };
  SamplingParameters unparsed = greedy(4);
  unparsed.grammar = "root ::= (\"unclosed\"";
  EXPECT_TRUE(refused(unparsed));
  SamplingParameters negative = greedy(4);
  negative.maximumThreads = -1;
  EXPECT_TRUE(refused(negative));
  SamplingParameters tooNice = greedy(4);
  tooNice.niceness = 20;
  EXPECT_TRUE(refused(tooNice));
}

// Threads of this process as the kernel lists them.
int processThreads() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The threads of this process, counted and listed in one look: each by name and state, as
// "(name) S;" ("(gone)" for one that ended while it was read), for what a peak was made of.
struct ThreadList {
  int count = 0;
  std::string names;
};
ThreadList processThreadsByName() {
  ThreadList list;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++list.count;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close + 2 < line.size())
      list.names += line.substr(open, close - open + 1) + line.substr(close + 1, 2) + ";";
    else
      list.names += "(gone);";
  }
  return list;
}

// The most threads the process runs beyond those it had at open(), read every 0.1 ms until close(),
// and which threads they were (threadsAtMost(), once closed). before() counts the watcher's own
// thread, which close() ends.
class ThreadPeak {
 public:
  ThreadPeak()
      : watcher_([this] {
          opened_.wait();
          while (!done_) {
            if (auto now = processThreadsByName(); now.count - before_ > most_) {
              most_ = now.count - before_;
              atMost_ = std::move(now.names);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}
  ~ThreadPeak() {
    if (!watcher_.joinable()) return;
    done_ = true;
    if (!isOpen_) opened_.count_down();
    watcher_.join();
  }
  void open() {
    before_ = processThreads();
    isOpen_ = true;
    opened_.count_down();
  }
  int close() {
    done_ = true;
    watcher_.join();
    return most_;
  }
  int before() const { return before_; }
  const std::string& threadsAtMost() const { return atMost_; }

 private:
  std::latch opened_{1};
  std::atomic<bool> done_{false};
  std::atomic<int> most_{0};
  int before_ = 0;
  std::string atMost_;  // the watcher's until close()
  bool isOpen_ = false;
  std::thread watcher_;
};

TEST(LanguageModelThreads, TwoGenerationsAtOnceTakeNoMoreThreadsThanTheBudgetAndLeaveNoneBehind) {
  ComputeThreadBudget budget(3, std::chrono::milliseconds(50));
  auto configuration = testConfiguration();
  configuration.threads = 3;
  configuration.threadBudget = &budget;
  auto first = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), configuration);
  auto second = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), configuration);

  std::latch go(1), generated(2), leave(1);
  // The callers stay alive after their generations, as the application's threads do. One of them
  // runs at a lower priority (as the live recap does), so turns that change hands also end one
  // compute thread and its team and start another.
  auto generateOn = [&](LanguageModel& model, int niceness) {
    return std::thread([&, niceness] {
      go.wait();
      auto parameters = greedy(48);
      parameters.niceness = niceness;
      for (int i = 0; i < 4; ++i) run(model, "hello world", parameters);
      generated.count_down();
      leave.wait();
    });
  };
  auto a = generateOn(*first, 0);
  auto b = generateOn(*second, 5);
  ThreadPeak peak;
  peak.open();
  go.count_down();
  generated.wait();
  const int most = peak.close();
  // Each computation's threads (its own and its team) come out of the budget of three.
  EXPECT_LE(most, 3) << peak.threadsAtMost();
  EXPECT_LE(budget.peakInUse(), 3);
  // And they end soon after: no team waits on beside its caller for the next computation.
  EXPECT_TRUE(murmory::testing::eventually([&] { return processThreads() == peak.before() - 1; }))
      << processThreads() << " threads against " << peak.before() - 1;
  leave.count_down();
  a.join();
  b.join();
}

// The threads of the calling thread's team: those named as it is (the runtime's team threads take
// the name of the compute thread that starts them).
int threadsNamedAsThisOne() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// A generation alone on all of a budget's threads narrows to its share between two tokens when
// another computation starts beside it, its runtime ending the team threads it no longer uses, and
// widens back as that one ends.
TEST(LanguageModelThreads, AGenerationNarrowsToItsShareWhileAnotherComputationRunsAndWidensBackAfter) {
  constexpr int capacity = 4;
  ComputeThreadBudget budget(capacity, std::chrono::milliseconds(50));
  auto configuration = testConfiguration();
  configuration.threads = capacity;
  configuration.threadBudget = &budget;
  auto model = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), configuration);
  run(*model, "hello world", greedy(4));

  std::latch startSecond(1), endSecond(1);
  std::atomic<int> secondWidth{0};
  std::atomic<bool> secondRunning{false}, secondEnded{false};
  std::thread second([&] {
    startSecond.wait();
    budget.run(capacity, {}, [&](int threads) {
      secondWidth = threads;
      secondRunning = true;
      endSecond.wait();
    });
    secondEnded = true;
  });
  int pieces = 0, alone = 0, beside = 0, after = 0;
  const auto result = model->generate("hello world", greedy(64), [&](std::string_view) {
    ++pieces;
    if (pieces == 2) {
      alone = threadsNamedAsThisOne();
      startSecond.count_down();
      // Its width is told as the second asks; the next token is computed at it.
      EXPECT_TRUE(murmory::testing::eventually([&] { return budget.inUse() < capacity; }));
    } else if (pieces == 3) {
      EXPECT_TRUE(murmory::testing::eventually([&] { return secondRunning.load(); }));
      beside = threadsNamedAsThisOne();
      endSecond.count_down();
      EXPECT_TRUE(murmory::testing::eventually([&] { return secondEnded.load(); }));
    } else if (pieces == 4) {
      after = threadsNamedAsThisOne();
    }
    return true;
  });
  if (pieces < 2) startSecond.count_down();
  if (pieces < 3) endSecond.count_down();
  second.join();
  ASSERT_GE(pieces, 4) << result.generatedTokens << " tokens";
  EXPECT_EQ(alone, capacity);
  EXPECT_EQ(secondWidth.load(), capacity / 2);
  EXPECT_EQ(beside, capacity / 2);
  EXPECT_EQ(after, capacity);
  EXPECT_LE(budget.peakInUse(), capacity);
}

// A generation that waits between two tokens for another computation (its caller's own, which it
// needs) does not hold that one back: the generation narrows to its share, and the other starts at
// once, at its own share where the threads fit the budget beside the generation's team as it is
// (eight other ready threads on 16 cores), else on the threads left, rather than wait for the
// generation's next step to end the team threads it no longer uses.
TEST(LanguageModelThreads, AComputationAGenerationWaitsOnStartsAtOnce) {
  struct Case {
    const char* name;
    int capacity;
    std::optional<int> others;
    int generationThreads, secondWants, secondWidth;
  };
  const Case cases[] = {
      {"beside eight busy threads on 16 cores", 16, 8, 8, 8, 4},
      {"on the thread left of a small budget", 4, std::nullopt, 3, 3, 1},
  };
  for (const auto& c : cases) {
    ComputeSpinControl spin;
    spin.othersReady = [&] { return c.others; };
    spin.setSpinning = [](bool) {};
    ComputeThreadBudget budget(c.capacity, std::chrono::milliseconds(50), {}, spin);
    auto configuration = testConfiguration();
    configuration.threads = c.generationThreads;
    configuration.threadBudget = &budget;
    auto model = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), configuration);
    std::latch startSecond(1);
    std::atomic<int> secondWidth{0};
    std::thread second([&] {
      startSecond.wait();
      budget.run(c.secondWants, {}, [&](int threads) { secondWidth = threads; });
    });
    int pieces = 0;
    bool ranWhileWaiting = false;
    model->generate("hello world", greedy(8), [&](std::string_view) {
      if (++pieces == 2) {
        startSecond.count_down();
        ranWhileWaiting = murmory::testing::eventually([&] { return secondWidth.load() > 0; }, std::chrono::seconds(5));
      }
      return true;
    });
    if (pieces < 2) startSecond.count_down();
    second.join();
    ASSERT_GE(pieces, 2) << c.name;
    EXPECT_TRUE(ranWhileWaiting) << c.name;
    EXPECT_EQ(secondWidth.load(), c.secondWidth) << c.name;
    EXPECT_LE(budget.peakInUse(), c.capacity) << c.name;
  }
}

// On the process's budget each thread of a generation's team runs on cores of its own: a team free
// to share cores piles up on a few of them on a busy machine, its threads waiting on one another there.
TEST(LanguageModelThreads, EachThreadOfAGenerationsTeamRunsOnCoresOfItsOwn) {
  const int width = std::min(4, ComputeThreadBudget::usableCores());
  if (width < 2) GTEST_SKIP() << "one core";
  auto configuration = testConfiguration();
  configuration.threads = width;
  auto model = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), configuration);
  std::optional<testing::TeamCores> team;
  model->generate("hello world", greedy(4), [&](std::string_view) {
    if (!team) team = testing::callingThreadsTeam();
    return true;
  });
  ASSERT_TRUE(team);
  EXPECT_GE(team->threads, width);
  EXPECT_TRUE(team->apart) << team->cores;
}

TEST(ModelThreads, AnEmbeddingAFrameEmbeddingAndAGenerationAtOnceTakeNoMoreThreadsThanTheBudget) {
  // As the application does: the frame's colour conversion then starts no pool of OpenCV's own.
  runPictureOperationsOnCallingThreads();
  constexpr int capacity = 4;
  ComputeThreadBudget budget(capacity, std::chrono::milliseconds(50));
  auto generation = testConfiguration();
  generation.threads = capacity;
  generation.threadBudget = &budget;
  auto model = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), generation);
  auto texts = TextEmbedderConfiguration::standard;
  texts.threadBudget = &budget;
  auto embedder = loadLlamaTextEmbedder(tinyModel("tiny-gemma-embedding.gguf"), texts);
  FrameEmbeddingModelOptions frames;
  frames.textModel = tinyModel("tiny-embeddinggemma-2") / "embeddinggemma-2-Q8_0.gguf";
  frames.projector = tinyModel("tiny-embeddinggemma-2") / "mmproj-embeddinggemma-2-Q8_0.gguf";
  frames.threads = capacity;
  frames.threadBudget = &budget;
  auto frameModel = FrameEmbeddingModel::load(frames);
  cv::Mat picture(360, 640, CV_8UC3, cv::Scalar(240, 240, 240));
  cv::putText(picture, "Ticket 4821", cv::Point(60, 300), cv::FONT_HERSHEY_SIMPLEX, 2.0, cv::Scalar(0, 0, 0), 4);

  std::latch go(1), computed(3), leave(1);
  // Each asks for every thread of the budget, several times over, while the others do too. The
  // callers stay alive after their computations, as the application's threads do.
  auto computeOn = [&](std::function<void()> computation) {
    return std::thread([&, computation] {
      go.wait();
      for (int i = 0; i < 6; ++i) computation();
      computed.count_down();
      leave.wait();
    });
  };
  std::size_t vectors = 0, pictures = 0;
  int tokens = 0;
  auto embedding = computeOn([&] { vectors += embedder->embed({"the budget review", "next steps"}, TextEmbeddingRole::document, capacity).size(); });
  auto frameEmbedding = computeOn([&] { pictures += frameModel->embedPicture(picture, frameModel->facts().beginToken).size() > 0; });
  auto generating = computeOn([&] { tokens += run(*model, "hello world", greedy(24)).result.generatedTokens; });
  ThreadPeak peak;
  peak.open();
  go.count_down();
  computed.wait();
  const int most = peak.close();
  EXPECT_EQ(vectors, 12u);
  EXPECT_EQ(pictures, 6u);
  EXPECT_GT(tokens, 0);
  // Every computation's threads (its compute thread and the team the runtime starts there) come out
  // of the budget, whichever model runs.
  EXPECT_LE(most, capacity) << peak.threadsAtMost();
  EXPECT_LE(budget.peakInUse(), capacity);
  // No team stays beside a caller once its computations are over.
  EXPECT_TRUE(murmory::testing::eventually([&] { return processThreads() == peak.before() - 1; }))
      << processThreads() << " threads against " << peak.before() - 1;
  leave.count_down();
  embedding.join();
  frameEmbedding.join();
  generating.join();
}

// A tiny model splits each operation into slices too short to pay for a team: where its caller
// names no width, its computations run on one thread, so a suite running many of them at once on
// a busy machine does not meet at barriers for nothing.
TEST(ModelThreads, ATinyModelsComputationsTakeOneThreadWhereTheirCallerNamesNone) {
  if (ComputeThreadBudget::defaultThreads() < 2) GTEST_SKIP() << "one core";
  runPictureOperationsOnCallingThreads();
  struct Case {
    const char* name;
    std::function<void(ComputeThreadBudget&)> compute;
  };
  const Case cases[] = {
      {"a generation",
       [](ComputeThreadBudget& budget) {
         auto configuration = LanguageModelConfiguration::standard;
         configuration.threadBudget = &budget;
         auto model = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), configuration);
         EXPECT_GT(run(*model, "hello world", greedy(8)).result.generatedTokens, 0);
       }},
      {"a text embedding",
       [](ComputeThreadBudget& budget) {
         auto texts = TextEmbedderConfiguration::standard;
         texts.threadBudget = &budget;
         auto embedder = loadLlamaTextEmbedder(tinyModel("tiny-gemma-embedding.gguf"), texts);
         EXPECT_EQ(embedder->embed({"the budget review"}, TextEmbeddingRole::document).size(), 1u);
       }},
      {"a picture's embedding",
       [](ComputeThreadBudget& budget) {
         FrameEmbeddingModelOptions frames;
         frames.textModel = tinyModel("tiny-embeddinggemma-2") / "embeddinggemma-2-Q8_0.gguf";
         frames.projector = tinyModel("tiny-embeddinggemma-2") / "mmproj-embeddinggemma-2-Q8_0.gguf";
         frames.threadBudget = &budget;
         auto model = FrameEmbeddingModel::load(frames);
         cv::Mat picture(360, 640, CV_8UC3, cv::Scalar(240, 240, 240));
         EXPECT_FALSE(model->embedPicture(picture, model->facts().beginToken).empty());
       }},
      {"a transcription",
       [](ComputeThreadBudget& budget) {
         auto recognizer = loadWhisperRecognizer(tinyModel("tiny-whisper.bin"));
         auto options = WhisperOptions::standard;
         options.threadBudget = &budget;
         options.temperatureFallbacks = 0;
         std::vector<float> samples(16000);
         for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.1f);
         recognizer->transcribe(samples, options);
       }},
  };
  for (const auto& c : cases) {
    ComputeThreadBudget budget(ComputeThreadBudget::defaultThreads(), std::chrono::milliseconds(50));
    c.compute(budget);
    EXPECT_EQ(budget.peakInUse(), 1) << c.name;
  }
}

TEST(LanguageModelLoad, ModelsWithoutAUsableChatTemplateSaySo) {
  for (const char* name : {"tiny-llama-no-template.gguf", "tiny-llama-odd-template.gguf"}) {
    auto model = loadLlamaLanguageModel(tinyModel(name), testConfiguration());
    try {
      model->applyChatTemplate({{"user", "hi"}}, true);
      ADD_FAILURE() << name;
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.code(), LanguageModelErrorCode::missingChatTemplate) << name;
    }
  }
}

TEST(LanguageModelLoad, PromptMustFitBelowTheContextAndGenerationStopsAtItsEdge) {
  auto small = testConfiguration();
  small.contextLength = 64;
  small.batchSize = 16;
  auto model = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), small);
  ASSERT_EQ(model->contextLength(), 64u);

  std::string longPrompt;
  for (int i = 0; i < 64; ++i) longPrompt += " world";
  ASSERT_GE(model->countTokens(longPrompt), 64u);
  try {
    model->generate(longPrompt, greedy(4), {});
    ADD_FAILURE() << "an over-long prompt was accepted";
  } catch (const LanguageModelError& e) {
    EXPECT_EQ(e.code(), LanguageModelErrorCode::promptTooLong);
  }

  // A prompt read over several batches, then generation up to the window's edge.
  std::string prompt;
  for (int i = 0; i < 50; ++i) prompt += " world";  // one token each
  const auto g = run(*model, prompt, greedy(1000));
  EXPECT_EQ(g.result.end, GenerationEnd::contextFull);
  EXPECT_EQ(g.result.promptTokens, 50);
  // Every slot of the window is read; the last token sampled from it is handed out unread.
  EXPECT_EQ(g.result.promptTokens + g.result.generatedTokens, 65);
}

TEST(LanguageModelLoad, ARequestLongerThanAnyBeforeGetsTheAnswerOfAModelThatReadItFirst) {
  std::string longPrompt;
  for (int i = 0; i < 700; ++i) longPrompt += " world";  // past the cells a short request takes
  auto used = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), testConfiguration());
  const auto shortFirst = run(*used, "hello world", greedy(8));
  const auto longAfter = run(*used, longPrompt, greedy(16));
  const auto shortAgain = run(*used, "hello world", greedy(8));
  auto fresh = loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), testConfiguration());
  const auto longFirst = run(*fresh, longPrompt, greedy(16));
  EXPECT_EQ(longAfter.result.promptTokens, 700);
  EXPECT_EQ(longAfter.text, longFirst.text);
  EXPECT_EQ(longAfter.result.generatedTokens, longFirst.result.generatedTokens);
  EXPECT_EQ(shortAgain.text, shortFirst.text);
}

TEST(LanguageModelLoad, ReportsProgressAndCanBeCancelled) {
  std::vector<double> progress;
  loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), testConfiguration(),
                         [&](double f) { progress.push_back(f); });
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);

  for (bool before : {true, false}) {
    std::stop_source source;
    if (before) source.request_stop();
    try {
      loadLlamaLanguageModel(tinyModel("tiny-llama.gguf"), testConfiguration(),
                             [&](double) { source.request_stop(); }, source.get_token());
      ADD_FAILURE() << "a cancelled load returned a model";
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.code(), LanguageModelErrorCode::cancelled);
    }
  }
}

TEST(LanguageModelLoad, TheCatalogsLfm2ArchitectureLoadsAndGenerates) {
  auto model = loadLlamaLanguageModel(tinyModel("tiny-lfm2.gguf"), testConfiguration());
  EXPECT_EQ(model->architecture(), "lfm2");
  const auto prompt = model->applyChatTemplate({{"user", "Summarise the meeting."}}, true);
  const auto first = run(*model, prompt, greedy(16));
  EXPECT_GT(first.result.generatedTokens, 0);
  for (const auto& piece : first.pieces) EXPECT_TRUE(unicode::isValidUtf8(piece));
  // The short-convolution state is cleared between requests like the attention cache.
  run(*model, "café 日本", greedy(16));
  EXPECT_EQ(run(*model, prompt, greedy(16)).text, first.text);
}

TEST(LanguageModelLoad, BackendProbeFindsTheCpu) {
  const auto backend = probeLanguageModelBackend();
  EXPECT_TRUE(backend.available);
  EXPECT_FALSE(backend.description.empty());
}

// ---- damaged files, each loaded in a child process so that an abort fails the case, not the suite

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void putU64(std::string& bytes, std::size_t at, std::uint64_t v) {
  bytes.replace(at, 8, reinterpret_cast<const char*>(&v), 8);
}

void appendU32(std::string& b, std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
void appendU64(std::string& b, std::uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); }
void appendString(std::string& b, std::string_view s) {
  appendU64(b, s.size());
  b.append(s);
}

// A hand-made GGUF file: metadata entries and tensor descriptions as given, then `dataBytes` of data.
class RawGguf {
 public:
  RawGguf& text(std::string_view key, std::string_view value) {
    entry(key, 8);
    appendString(meta_, value);
    return *this;
  }
  RawGguf& u32(std::string_view key, std::uint32_t value) {
    entry(key, 4);
    appendU32(meta_, value);
    return *this;
  }
  // An array of `count` strings of which only the first (of `firstLength` bytes claimed) is present.
  RawGguf& stringArray(std::string_view key, std::uint64_t count, std::uint64_t firstLength) {
    entry(key, 9);
    appendU32(meta_, 8);
    appendU64(meta_, count);
    appendU64(meta_, firstLength);
    meta_.append(8, 'a');
    return *this;
  }
  RawGguf& tensor(std::string_view name, std::vector<std::uint64_t> shape, std::uint32_t type, std::uint64_t offset) {
    ++tensorCount_;
    appendString(tensors_, name);
    appendU32(tensors_, static_cast<std::uint32_t>(shape.size()));
    for (auto d : shape) appendU64(tensors_, d);
    appendU32(tensors_, type);
    appendU64(tensors_, offset);
    return *this;
  }
  std::string bytes(std::size_t dataBytes) const {
    std::string b = "GGUF";
    appendU32(b, 3);
    appendU64(b, tensorCount_);
    appendU64(b, entryCount_);
    b += meta_ + tensors_;
    b.resize((b.size() + 31) / 32 * 32, '\0');
    b.append(dataBytes, '\0');
    return b;
  }

 private:
  void entry(std::string_view key, std::uint32_t type) {
    ++entryCount_;
    appendString(meta_, key);
    appendU32(meta_, type);
  }
  std::string meta_, tensors_;
  std::uint64_t entryCount_ = 0, tensorCount_ = 0;
};

RawGguf llamaHeader() { return std::move(RawGguf().text("general.architecture", "llama")); }

// The good file with one unsigned 32-bit metadata value replaced.
std::string withValue(std::string bytes, std::string_view key, std::uint32_t value) {
  std::string tag;
  appendString(tag, key);
  appendU32(tag, 4);
  const auto at = bytes.find(tag);
  if (at == std::string::npos) return {};
  bytes.replace(at + tag.size(), 4, reinterpret_cast<const char*>(&value), 4);
  return bytes;
}

struct Damage {
  const char* name;
  std::function<std::string(std::string)> apply;  // from the good file's bytes to the damaged file's
  LanguageModelErrorCode expected;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedModelFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedModelFile, IsATypedErrorAndTheProcessLives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto& damage = GetParam();
  const auto good = readAll(tinyModel("tiny-llama.gguf"));
  ASSERT_GT(good.size(), 4096u);
  const auto file = testFolder() / (std::string(damage.name) + ".gguf");
  {
    std::ofstream out(file, std::ios::binary);
    const auto bytes = damage.apply(good);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  EXPECT_EXIT(
      {
        int status = 3;
        try {
          loadLlamaLanguageModel(file, testConfiguration());
          status = 2;  // loaded: the damage went unnoticed
        } catch (const LanguageModelError& e) {
          status = e.code() == damage.expected ? 0 : 1;
        }
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedModelFile,
    ::testing::Values(
        Damage{"empty", [](std::string) { return std::string(); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"badMagic", [](std::string b) { b[0] = 'X'; return b; }, LanguageModelErrorCode::invalidModelFile},
        Damage{"truncatedHeader", [](std::string b) { return b.substr(0, 20); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"truncatedMetadata", [](std::string b) { return b.substr(0, 2000); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"truncatedWeights", [](std::string b) { return b.substr(0, b.size() * 2 / 3); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"lastByteMissing", [](std::string b) { b.pop_back(); return b; }, LanguageModelErrorCode::invalidModelFile},
        Damage{"hugeTensorCount", [](std::string b) { putU64(b, 8, std::uint64_t{1} << 62); return b; }, LanguageModelErrorCode::invalidModelFile},
        Damage{"hugeMetadataCount", [](std::string b) { putU64(b, 16, ~std::uint64_t{0}); return b; }, LanguageModelErrorCode::invalidModelFile},
        Damage{"hugeKeyLength", [](std::string b) { putU64(b, 24, std::uint64_t{1} << 60); return b; }, LanguageModelErrorCode::invalidModelFile},
        // A tensor of 64 x 1000 floats with 64 bytes of data behind it.
        Damage{"tensorPastTheEnd", [](std::string) { return llamaHeader().tensor("token_embd.weight", {64, 1000}, 0, 0).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"tensorOffsetPastTheEnd", [](std::string) { return llamaHeader().tensor("token_embd.weight", {8}, 0, std::uint64_t{1} << 62).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"tensorElementsOverflow", [](std::string) { return llamaHeader().tensor("token_embd.weight", {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, 0, 0).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"misalignedTensor", [](std::string) { return llamaHeader().tensor("token_embd.weight", {4}, 0, 1).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"unknownTensorType", [](std::string) { return llamaHeader().tensor("token_embd.weight", {4}, 99, 0).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"fiveDimensions", [](std::string) { return llamaHeader().tensor("token_embd.weight", {1, 1, 1, 1, 1}, 0, 0).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"duplicateTensor", [](std::string) { return llamaHeader().tensor("a", {4}, 0, 0).tensor("a", {4}, 0, 32).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"duplicateKey", [](std::string) { return llamaHeader().text("general.architecture", "llama").tensor("a", {4}, 0, 0).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"alignmentNotAPowerOfTwo", [](std::string) { return llamaHeader().u32("general.alignment", 24).tensor("a", {4}, 0, 0).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"hugeArrayLength", [](std::string) { return llamaHeader().stringArray("tokenizer.ggml.tokens", std::uint64_t{1} << 40, 8).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        Damage{"hugeStringInArray", [](std::string) { return llamaHeader().stringArray("tokenizer.ggml.tokens", 2, std::uint64_t{1} << 50).bytes(64); }, LanguageModelErrorCode::invalidModelFile},
        // Shapes the runtime divides by or allocates from without checking.
        Damage{"zeroHeads", [](std::string b) { return withValue(b, "llama.attention.head_count", 0); }, LanguageModelErrorCode::unsupportedModel},
        Damage{"zeroKeyValueHeads", [](std::string b) { return withValue(b, "llama.attention.head_count_kv", 0); }, LanguageModelErrorCode::unsupportedModel},
        Damage{"headsDoNotDivideWidth", [](std::string b) { return withValue(b, "llama.attention.head_count", 3); }, LanguageModelErrorCode::unsupportedModel},
        Damage{"zeroWidth", [](std::string b) { return withValue(b, "llama.embedding_length", 0); }, LanguageModelErrorCode::unsupportedModel},
        Damage{"zeroLayers", [](std::string b) { return withValue(b, "llama.block_count", 0); }, LanguageModelErrorCode::unsupportedModel},
        Damage{"hugeLayers", [](std::string b) { return withValue(b, "llama.block_count", 1u << 30); }, LanguageModelErrorCode::unsupportedModel},
        Damage{"hugeFeedForward", [](std::string b) { return withValue(b, "llama.feed_forward_length", 1u << 31); }, LanguageModelErrorCode::unsupportedModel},
        // Well-formed, but nothing a runtime can load.
        Damage{"noVocabulary", [](std::string) { return llamaHeader().tensor("token_embd.weight", {4}, 0, 0).bytes(64); }, LanguageModelErrorCode::unsupportedModel},
        Damage{"unknownArchitecture", [](std::string) { return RawGguf().text("general.architecture", "nonesuch").u32("nonesuch.block_count", 2).u32("nonesuch.embedding_length", 8).stringArray("tokenizer.ggml.tokens", 1, 8).tensor("token_embd.weight", {4}, 0, 0).bytes(64); }, LanguageModelErrorCode::unsupportedModel},
        Damage{"expertsUsedBeyondExperts", [](std::string) { return llamaHeader().u32("llama.block_count", 2).u32("llama.embedding_length", 8).u32("llama.expert_count", 4).u32("llama.expert_used_count", 8).stringArray("tokenizer.ggml.tokens", 1, 8).tensor("token_embd.weight", {4}, 0, 0).bytes(64); }, LanguageModelErrorCode::unsupportedModel},
        Damage{"notAFileAtAll", [](std::string) { return std::string("hello, this is text\n"); }, LanguageModelErrorCode::invalidModelFile}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageModelLoad, MissingFileIsUnreadable) {
  try {
    loadLlamaLanguageModel("/nonexistent/model.gguf");
    ADD_FAILURE();
  } catch (const LanguageModelError& e) {
    EXPECT_EQ(e.code(), LanguageModelErrorCode::fileUnreadable);
  }
}

TEST(Utf8PieceAssembler, HoldsBackAnUnfinishedCharacterUntilItCompletes) {
  struct Case {
    std::vector<std::string> pushes;
    std::vector<std::string> expected;  // what each push returns, then the flush
  };
  const std::vector<Case> cases = {
      {{"ab", "c"}, {"ab", "c", ""}},
      {{"caf\xC3", "\xA9!"}, {"caf", "é!", ""}},
      {{"\xE6", "\x97", "\xA5"}, {"", "", "日", ""}},
      {{"\xF0\x9F", "\x99\x82x"}, {"", "🙂x", ""}},
      {{"a\xF0\x9F"}, {"a", "\xEF\xBF\xBD"}},       // unfinished at the end: one replacement character
      {{"\xFF" "a"}, {"\xEF\xBF\xBD" "a", ""}},      // invalid byte
      {{"\x80\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD", ""}},
  };
  for (const auto& c : cases) {
    Utf8PieceAssembler a;
    std::vector<std::string> got;
    for (const auto& p : c.pushes) got.push_back(a.push(p));
    got.push_back(a.flush());
    EXPECT_EQ(got, c.expected);
  }
}

// What a person's question would wait for: the background work a loaded model generates now, by
// the name its caller gave it; never a person's own generation, and nothing once it ends.
TEST(SharedLanguageModelsTest, NameTheBackgroundWorkTheirModelGeneratesNow) {
  SharedLanguageModels models([](const std::filesystem::path& file, std::stop_token stop) {
    return std::shared_ptr<LanguageModel>(loadLlamaLanguageModel(file, testConfiguration(), {}, stop));
  });
  auto model = models.load(tinyModel("tiny-llama.gguf"));
  EXPECT_EQ(models.runningBackgroundWork(), std::nullopt);
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive);
    std::promise<void> inside;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::jthread generation([&] {
      SamplingParameters p = greedy(8);
      p.interactive = interactive;
      p.work = "a summary";
      bool first = true;
      model->generate("hello", p, [&](std::string_view) {
        if (std::exchange(first, false)) {
          inside.set_value();
          released.wait();
        }
        return true;
      });
    });
    inside.get_future().wait();
    EXPECT_EQ(models.runningBackgroundWork(), interactive ? std::nullopt : std::optional<std::string>("a summary"));
    release.set_value();
    generation.join();
    EXPECT_EQ(models.runningBackgroundWork(), std::nullopt);
  }
}

}  // namespace
}  // namespace murmory::platform
