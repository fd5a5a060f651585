#include "Platform/Runtime/LocalSystemLanguageModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include "Platform/GenerationSchemaGrammar.h"
#include "Platform/Runtime/SharedLanguageModels.h"
#include "PlatformRuntime/TinyModels.h"
#include "support/LogCapture.h"

namespace murmory::platform {
namespace {

using testing::tinyModel;
using Kind = GenerationSchema::Property::Kind;
using Reason = SystemModelUnavailableReason;

// The installed model as a test sets it: the tiny random model through the shared copies, loaded
// with two threads, and an availability the test may change at any time.
class TinyInstalledModel final : public LocalModelProvider {
 public:
  TinyInstalledModel()
      : models_([this](const std::filesystem::path& file, std::stop_token stop) {
          ++loads;
          auto c = LanguageModelConfiguration::standard;
          c.threads = 2;
          return std::shared_ptr<LanguageModel>(loadLlamaLanguageModel(file, c, {}, stop));
        }) {}

  SystemModelAvailability availability() override {
    std::lock_guard lock(mutex_);
    ++questions;
    return availability_;
  }
  std::shared_ptr<LanguageModel> model(std::stop_token stop) override { return models_.load(tinyModel("tiny-llama.gguf"), stop); }

  void set(std::optional<Reason> reason) {
    std::lock_guard lock(mutex_);
    availability_.unavailableReason = reason;
  }

  std::atomic<int> loads{0};
  std::atomic<int> questions{0};

 private:
  std::mutex mutex_;
  SystemModelAvailability availability_;
  SharedLanguageModels models_;
};

SystemGenerationOptions greedy(std::int64_t maximumTokens) {
  SystemGenerationOptions o;
  o.maximumResponseTokens = maximumTokens;
  return o;
}

SystemGenerationOptions random(std::uint64_t seed, std::int64_t maximumTokens) {
  SystemGenerationOptions o;
  o.sampling = SystemGenerationOptions::Sampling::random;
  o.probabilityThreshold = 0.95;
  o.temperature = 1.0;
  o.seed = seed;
  o.maximumResponseTokens = maximumTokens;
  return o;
}

SystemLanguageModelErrorCode errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const SystemLanguageModelError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no platform error";
  return SystemLanguageModelErrorCode::other;
}

class LocalSystemLanguageModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<TinyInstalledModel> installed_ = std::make_shared<TinyInstalledModel>();
  std::shared_ptr<SystemLanguageModel> system_ = makeSystemLanguageModel(installed_, configuration());

  static LocalSystemModelConfiguration configuration() {
    auto c = LocalSystemModelConfiguration::standard;
    c.maximumThreads = 2;
    c.availabilityCheckInterval = std::chrono::milliseconds(0);
    return c;
  }
};

GenerationSchema::Property text(std::string name, bool optional = false) {
  return {std::move(name), "a text", Kind::string, optional, std::nullopt, nullptr};
}

GenerationSchema::Property list(std::string name, std::optional<int> maximum,
                                std::shared_ptr<const GenerationSchema> element = nullptr) {
  return {std::move(name), "a list", Kind::array, false, maximum, std::move(element)};
}

TEST_F(LocalSystemLanguageModelTest, AGuidedAnswerOfEveryKindOfSchemaParsesAndConformsOnRandomWeights) {
  const auto item = std::make_shared<const GenerationSchema>(
      GenerationSchema{"Item", std::nullopt, {text("task"), text("owner", true), text("deadline", true)}});
  const auto group = std::make_shared<const GenerationSchema>(GenerationSchema{"Group", std::nullopt, {text("name"), list("items", 2, item)}});
  const struct {
    const char* kind;
    GenerationSchema schema;
  } cases[] = {
      {"a string", {"Title", std::nullopt, {text("title")}}},
      {"optional properties", {"Item", std::string("one task"), {text("task"), text("owner", true), text("deadline", true)}}},
      {"only optional properties", {"Note", std::nullopt, {text("first", true), text("second", true)}}},
      {"strings at most three", {"Tags", std::nullopt, {list("tags", 3)}}},
      {"nested objects at most five", {"Items", std::nullopt, {list("items", 5, item)}}},
      {"objects nested twice", {"Groups", std::nullopt, {list("groups", 2, group), text("summary", true)}}},
      {"an empty list", {"None", std::nullopt, {list("nothing", 0)}}},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(std::string(c.kind) + ", attempt " + std::to_string(attempt));
      auto session = system_->makeSession("Describe the meeting.");
      const auto options = attempt == 0 ? greedy(6000) : random(static_cast<std::uint64_t>(attempt), 6000);
      const auto value = session->respond("Budget review, Friday.", c.schema, attempt != 1, options, {});
      EXPECT_TRUE(schema_grammar::conforms(value, c.schema)) << value.dump();
    }
  }
}

TEST_F(LocalSystemLanguageModelTest, AGuidedAnswerCutOffByItsTokenLimitIsADecodingFailureNotHalfAValue) {
  const GenerationSchema schema{"Title", std::nullopt, {text("title")}};
  auto session = system_->makeSession("");
  // Three tokens cannot hold an object with a key and a string.
  EXPECT_EQ(errorOf([&] { session->respond("hello", schema, false, greedy(3), {}); }),
            SystemLanguageModelErrorCode::decodingFailure);
}

TEST_F(LocalSystemLanguageModelTest, ARequestBeyondTheWindowEndsBeforeDecoding) {
  auto session = system_->makeSession("Summarize.");
  const std::string longPrompt(9000, 'x');  // byte tokens: beyond the 8192-token window
  std::vector<std::string> snapshots;
  EXPECT_EQ(errorOf([&] { session->streamResponse(longPrompt, greedy(16), [&](const std::string& s) { snapshots.push_back(s); }, {}); }),
            SystemLanguageModelErrorCode::exceededContextWindowSize);
  EXPECT_TRUE(snapshots.empty());
  // A prompt that fits but leaves no room for the answer it asks for is over-long too.
  const std::string nearlyFull(8000, 'x');
  EXPECT_EQ(errorOf([&] { session->respond(nearlyFull, greedy(1000), {}); }), SystemLanguageModelErrorCode::exceededContextWindowSize);
  EXPECT_EQ(system_->contextSize(), 8192);
}

TEST_F(LocalSystemLanguageModelTest, AStoppedCallEndsAsCancelled) {
  auto session = system_->makeSession("");
  std::stop_source early;
  early.request_stop();
  EXPECT_EQ(errorOf([&] { session->respond("hello", greedy(64), early.get_token()); }), SystemLanguageModelErrorCode::cancelled);

  std::stop_source during;
  int snapshots = 0;
  EXPECT_EQ(errorOf([&] {
              session->streamResponse("hello", greedy(4000), [&](const std::string&) {
                if (++snapshots == 3) during.request_stop();
              }, during.get_token());
            }),
            SystemLanguageModelErrorCode::cancelled);
  EXPECT_LT(snapshots, 10);
}

TEST_F(LocalSystemLanguageModelTest, AModelThatGoesAwayDuringAnAnswerEndsItAndTheNextQuestionSeesIt) {
  auto session = system_->makeSession("");
  int snapshots = 0;
  EXPECT_EQ(errorOf([&] {
              session->streamResponse("hello", greedy(4000), [&](const std::string&) {
                if (++snapshots == 2) installed_->set(Reason::deviceNotEligible);
              }, {});
            }),
            SystemLanguageModelErrorCode::assetsUnavailable);
  EXPECT_LT(snapshots, 10);
  EXPECT_EQ(system_->availability().unavailableReason, Reason::deviceNotEligible);
  EXPECT_EQ(errorOf([&] { session->respond("hello", greedy(8), {}); }), SystemLanguageModelErrorCode::assetsUnavailable);
  EXPECT_EQ(system_->contextSize(), std::nullopt);
  EXPECT_EQ(system_->tokenCount("hello"), std::nullopt);
  installed_->set(std::nullopt);
  EXPECT_NO_THROW(session->respond("hello", greedy(8), {}));
}

// The model file's path names the user's home folder: a model that cannot be had is logged by the
// failure's kind.
TEST(LocalSystemLanguageModelLogPrivacy, AModelThatCannotBeHadLogsNoPath) {
  class Unreadable final : public LocalModelProvider {
   public:
    SystemModelAvailability availability() override { return {}; }
    std::shared_ptr<LanguageModel> model(std::stop_token) override {
      throw std::filesystem::filesystem_error("cannot open the model", "/home/ann/.cache/Murmory/models/x.gguf",
                                              std::make_error_code(std::errc::permission_denied));
    }
  };
  murmory::testing::LogCapture logs;
  auto system = makeSystemLanguageModel(std::make_shared<Unreadable>(), LocalSystemModelConfiguration::standard);
  auto session = system->makeSession("");
  EXPECT_EQ(errorOf([&] { session->respond("hello", greedy(8), {}); }), SystemLanguageModelErrorCode::assetsUnavailable);
  ASSERT_FALSE(logs.records().empty());
  EXPECT_FALSE(logs.mentions("/home/ann"));
}

TEST_F(LocalSystemLanguageModelTest, CountsAddUpToTheRequestAsDecoded) {
  auto model = installed_->model({});
  const std::string instructions = "Summarize the meeting in three bullets.";
  const std::string prompt = "Budget review: ship Friday, hire two.";
  const auto whole = model->countTokens(model->applyChatTemplate({{"system", instructions}, {"user", prompt}}, true));
  EXPECT_EQ(*system_->instructionsTokenCount(instructions) + *system_->tokenCount(prompt), static_cast<std::int64_t>(whole));
  const GenerationSchema schema{"Title", std::nullopt, {text("title")}};
  EXPECT_GT(*system_->schemaTokenCount(schema), 10);
}

TEST_F(LocalSystemLanguageModelTest, GreedyAnswersRepeatAndAStreamGrowsToTheWholeAnswer) {
  auto session = system_->makeSession("Be brief.");
  const auto first = session->respond("hello world", greedy(24), {});
  EXPECT_EQ(session->respond("hello world", greedy(24), {}), first);
  std::vector<std::string> snapshots;
  session->streamResponse("hello world", greedy(24), [&](const std::string& s) { snapshots.push_back(s); }, {});
  ASSERT_FALSE(snapshots.empty());
  for (std::size_t i = 1; i < snapshots.size(); ++i) EXPECT_EQ(snapshots[i].rfind(snapshots[i - 1], 0), 0u);
  EXPECT_EQ(snapshots.back(), first);
}

TEST_F(LocalSystemLanguageModelTest, TwoCallersAtOnceAreAnsweredInTurnFromOneLoadedModel) {
  std::mutex mutex;
  std::vector<int> order;  // the caller of each answer piece, in the order they came
  std::latch start(1);
  auto caller = [&](int id) {
    return std::thread([&, id] {
      auto session = system_->makeSession("");
      start.wait();
      session->streamResponse("hello world", greedy(40), [&](const std::string&) {
        std::lock_guard lock(mutex);
        order.push_back(id);
      }, {});
    });
  };
  auto a = caller(1);
  auto b = caller(2);
  start.count_down();
  a.join();
  b.join();
  EXPECT_EQ(installed_->loads.load(), 1);  // one copy of the weights for both
  ASSERT_FALSE(order.empty());
  // One generation at a time: all of one caller's pieces, then all of the other's.
  int switches = 0;
  for (std::size_t i = 1; i < order.size(); ++i) switches += order[i] != order[i - 1];
  EXPECT_EQ(switches, 1);
}

}  // namespace
}  // namespace murmory::platform
