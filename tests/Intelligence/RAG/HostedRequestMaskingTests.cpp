// A library whose recording showed a credential and whose transcript says it aloud, asked about
// through the real generation engine on a hosted backend (an OpenAI-compatible server on loopback
// that keeps every request): no request carries the value, whichever way the question is answered.
#include <gtest/gtest.h>

#include <mutex>

#include "Intelligence/GenerationFakes.h"
#include "Intelligence/RAG/HostedModelMask.h"
#include "Intelligence/RAG/PipelineFixture.h"
#include "support/ScreenCredential.h"

namespace murmory::ai::testing {
namespace {

constexpr const char* kSecret = "hunter2-Zq9";

class HostedRequestMaskingTest : public PipelineTest {
 protected:
  void SetUp() override {
    server_.routes().Post("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(request.body);
      }
      serveEvents(response, {openAIEvent("Noted."), "data: [DONE]\n\n"});
    });
    server_.start();

    LLMEngine::Dependencies d;
    d.endpoints.openAIBase = server_.url("");
    d.defaults = &settings_;
    d.userIdentity = [] { return std::optional<UserIdentity>(); };
    auto database = database_;
    d.hostedSecrets = HostedModelMaskCache([database] { return database->keyDetailChangeStamp(); },
                                           [database] { return database->keyDetailValues(HostedModelMask::hiddenKinds()); });
    llm_ = LLMEngine::create(std::move(d));
    run(llm_->setOpenAIBackend("sk-test", std::nullopt, "gpt-test", 0.2f));

    run(embeddings_->loadModel());
    pipeline_ = LocalRAGPipeline::create(database_, embeddings_, makeSummarizerEngine(llm_), &center_,
                                         folder_.path() / "VectorDB", context_.get_executor());
    run(pipeline_->initialize());
    settle();

    std::tie(lab_, std::ignore) = transcribed("Lab setup", {"Welcome to the lab tour", "The lab wifi password is hunter2-Zq9.",
                                                            "Badges are at the front desk"});
    std::tie(other_, std::ignore) = transcribed("Budget review", {"The budget for the launch is ten thousand"});
    // The screen that showed it, and the credential read from it.
    ASSERT_TRUE(murmory::testing::storeScreenCredential(*database_, lab_, "Lab wifi password", kSecret));
    run(index(lab_));
    run(index(other_));
    run(pipeline_->indexRecordingSummary(lab_));
    run(pipeline_->indexRecordingSummary(other_));
  }

  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  murmory::testing::LoopbackServer server_;
  platform::UserDefaults settings_{folder_.path() / "settings.json"};
  std::shared_ptr<LLMEngine> llm_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::int64_t lab_ = 0;
  std::int64_t other_ = 0;
};

TEST_F(HostedRequestMaskingTest, NoRequestToAHostedModelCarriesACredentialOfTheLibrary) {
  const std::string question = "What is the lab wifi password?";
  struct Row {
    const char* name;
    std::function<TextStream()> ask;
  };
  const Row rows[] = {
      {"one recording",
       [&] {
         return pipeline_->agentChat(question, "one", lab_, false, LLMGenerationTask::chat, LLMExecutionMode::interactive,
                                     GenerationParameters::chat, SummaryBrief::standard(), nullptr);
       }},
      {"across recordings",
       [&] {
         return pipeline_->agentChat(question, "all", std::nullopt, false, LLMGenerationTask::chat,
                                     LLMExecutionMode::interactive, GenerationParameters::chat, SummaryBrief::standard(),
                                     nullptr);
       }},
      {"passages of one recording",
       [&] {
         return pipeline_->chat(question, "passages", lab_, false, false, LLMGenerationTask::chat,
                                LLMExecutionMode::interactive, GenerationParameters::chat);
       }},
      {"a follow-up after an answer that quoted it",
       [&] {
         // Answered earlier by a model on this machine, which may read it.
         database_->saveChatMessage("follow", std::nullopt, "user", question, std::nullopt);
         database_->saveChatMessage("follow", std::nullopt, "assistant", std::string("It is ") + kSecret + ".", std::nullopt);
         database_->saveChatMessage("follow", std::nullopt, "user", "Say it again", std::nullopt);
         return pipeline_->agentChat("Say it again", "follow", std::nullopt, false, LLMGenerationTask::chat,
                                     LLMExecutionMode::interactive, GenerationParameters::chat, SummaryBrief::standard(),
                                     nullptr);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = bodies().size();
    auto [text, error] = read(row.ask());
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(text, "Noted.");
    const auto sent = bodies();
    ASSERT_GT(sent.size(), before);
    bool masked = false;
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].find(kSecret), std::string::npos) << sent[i];
      masked = masked || sent[i].find("[hidden]") != std::string::npos;
    }
    EXPECT_TRUE(masked);  // the text went, without the value
  }
}

TEST_F(HostedRequestMaskingTest, SecretsThatCannotBeReadSendNothing) {
  LLMEngine::Dependencies d;
  d.endpoints.openAIBase = server_.url("");
  d.defaults = &settings_;
  d.userIdentity = [] { return std::optional<UserIdentity>(); };
  d.hostedSecrets = []() -> HostedModelMask { throw std::runtime_error("database is locked"); };
  auto engine = LLMEngine::create(std::move(d));
  run(engine->setOpenAIBackend("sk-test", std::nullopt, "gpt-test", 0.2f));
  auto [text, error] = read(engine->generateStream("q", std::string("ctx ") + kSecret, std::nullopt, {},
                                                   GenerationParameters::chat, LLMGenerationTask::chat,
                                                   LLMExecutionMode::interactive));
  EXPECT_NE(error, nullptr);
  EXPECT_TRUE(bodies().empty());
}

TEST(HostedModelMaskTest, ValuesGoWholeInEitherFormAndLongerFirst) {
  const HostedModelMask mask(std::vector<std::string>{"abc", "abc-def", "line one\nline two", ""});
  struct Row {
    std::string text;
    std::string masked;
  };
  const Row rows[] = {
      {"key abc-def here", "key [hidden] here"},
      {"abc and abcabc", "[hidden] and abcabc"},  // a short value only as a whole word
      {"note: line one / line two.", "note: [hidden]."},
      {"raw line one\nline two", "raw [hidden]"},
      {"nothing", "nothing"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask(row.text), row.masked) << row.text;
  EXPECT_TRUE(HostedModelMask(std::vector<std::string>{""}).empty());
  db::StoredKeyDetail secret, link;
  secret.record.kind = "secret";
  secret.record.value = "tok";
  link.record.kind = "url";
  link.record.value = "https://example.com";
  EXPECT_EQ(HostedModelMask(std::vector<db::StoredKeyDetail>{secret, link})("tok https://example.com"),
            "[hidden] https://example.com");
}

// The spellings in which speech recognition and people write one credential: case, separators,
// spacing and invisible characters between its letters and digits, and a line break with the
// next line's label, change nothing. A short or common value goes only where it is a whole word.
TEST(HostedModelMaskTest, HidesAValueInEverySpellingAndAShortOneOnlyAsAWord) {
  const HostedModelMask mask(std::vector<std::string>{"hunter2-Zq9", "team", "tok-77"});
  const struct {
    const char* name;
    std::string text;
    std::string masked;
  } rows[] = {
      {"as stored", "the password is hunter2-Zq9.", "the password is [hidden]."},
      {"upper case", "THE PASSWORD IS HUNTER2-ZQ9", "THE PASSWORD IS [hidden]"},
      {"lower case", "it is hunter2-zq9 now", "it is [hidden] now"},
      {"spaced dash", "it is hunter2 - Zq9 now", "it is [hidden] now"},
      {"a dot", "hunter2.Zq9", "[hidden]"},
      {"no separator", "(hunter2Zq9)", "([hidden])"},
      {"en dash", "hunter2\u2013Zq9", "[hidden]"},
      {"zero-width space", "hunter2\u200b-Zq9", "[hidden]"},
      {"spelled out in pieces", "h u n t e r 2 Z q 9", "[hidden]"},
      {"over two transcript lines", "[00:12] Bo: it is hunter2\n[00:15] Bo: -Zq9, got it",
       "[00:12] Bo: it is [hidden]\n[00:15] Bo: -[hidden], got it"},
      {"over two passage lines", "[Bo] [00:12] it is hunter2\n[Bo] [00:15] Zq9", "[Bo] [00:12] it is [hidden]\n[Bo] [00:15] [hidden]"},
      {"inside a longer run", "xhunter2zq9y", "x[hidden]y"},
      {"a short value as a word", "the team met; Team-wide", "the [hidden] met; [hidden]-wide"},
      {"a short value inside words", "the teammate at the steam room", "the teammate at the steam room"},
      {"a short value with a separator", "tok 77 and tok77x", "[hidden] and tok77x"},
      {"nothing of them", "hunter2 alone, Zq9 alone", "hunter2 alone, Zq9 alone"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask(row.text), row.masked) << row.name;
}

// How a secret is said aloud, as speech recognition writes it down (digits as number words, the
// marks between them as words), and how it is written with characters that only look like its
// own (other scripts, fullwidth and mathematical forms, accents, other digits, "ß" as "SS"): each
// is hidden, and only the characters that held it are replaced.
TEST(HostedModelMaskTest, HidesAValueSaidAloudOrWrittenInLookAlikes) {
  const HostedModelMask mask(std::vector<std::string>{"hunter2-Zq9", "Kp4711", "vault-0705", "room412b", "code-77ab",
                                                      "Stra\u00DFe-42x", "team"});
  const struct {
    const char* name;
    std::string text;
    std::string masked;
  } rows[] = {
      {"digits and a dash said", "the vault code is hunter two dash Z q nine", "the vault code is [hidden]"},
      {"said in capitals", "HUNTER TWO HYPHEN ZQ NINE.", "[hidden]."},
      {"marks said", "hunter2 dot Zq9, hunter two underscore Zq9, hunter 2 slash Z q 9, hunter two at Zq9",
       "[hidden], [hidden], [hidden], [hidden]"},
      {"digit by digit", "it is K p four seven one one now", "it is [hidden] now"},
      {"in pairs", "it is Kp forty-seven eleven now; Kp forty seven eleven", "it is [hidden] now; [hidden]"},
      {"oh and zero", "vault oh seven zero five", "[hidden]"},
      {"hundreds", "room four hundred and twelve b", "[hidden]"},
      {"a digit doubled", "code double seven a b", "[hidden]"},
      {"said over two transcript lines", "[00:12] Bo: it is hunter two\n[00:15] Bo: dash Z q nine",
       "[00:12] Bo: it is [hidden]\n[00:15] Bo: dash [hidden]"},
      {"numbers said that are not it", "hunter two alone, forty seven apples, K p four seven one",
       "hunter two alone, forty seven apples, K p four seven one"},
      {"Cyrillic letters", "hunt\u0435r2-Zq9 and \u041DUNT\u0415R2-ZQ9", "[hidden] and [hidden]"},
      {"a Greek capital", "hunter2-\u0396q9", "[hidden]"},
      {"fullwidth forms", "c\u00F3digo: \uFF48\uFF55\uFF4E\uFF54\uFF45\uFF52\uFF12\uFF0D\uFF3A\uFF51\uFF19 \u2014 ok",
       "c\u00F3digo: [hidden] \u2014 ok"},
      {"accented letters", "h\u00FBnt\u00E9r2-Zq9 or hu\u0308nte\u0301r2-Zq9", "[hidden] or [hidden]"},
      {"other digits", "hunter\u0662-Zq\u0669 and hunter\u0968-Zq\u096F", "[hidden] and [hidden]"},
      {"mathematical letters",
       "\U0001D421\U0001D42E\U0001D427\U0001D42D\U0001D41E\U0001D42B\U0001D7D0-\U0001D419\U0001D42A\U0001D7D7!", "[hidden]!"},
      {"sharp s as SS", "STRASSE-42X and strasse forty two x", "[hidden] and [hidden]"},
      {"a short value in look-alikes as a word", "the t\u0435am met", "the [hidden] met"},
      {"a short value in look-alikes inside words", "the teammate and the t\u0435ammate", "the teammate and the t\u0435ammate"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask(row.text), row.masked) << row.name;
}

// The cache makes the mask again only when the library's key details have changed.
TEST(HostedModelMaskTest, TheCacheMakesTheMaskAgainOnlyWhenTheValuesChanged) {
  std::int64_t version = 1;
  int reads = 0;
  std::vector<std::string> values{"hunter2-Zq9"};
  const HostedModelMaskCache cache([&] { return std::optional(version); }, [&] {
    ++reads;
    return values;
  });
  EXPECT_EQ(cache()("hunter2zq9"), "[hidden]");
  EXPECT_EQ(cache()("hunter2zq9"), "[hidden]");
  EXPECT_EQ(reads, 1);
  values = {"swordfish-42"};
  ++version;
  EXPECT_EQ(cache()("hunter2zq9 swordfish 42"), "hunter2zq9 [hidden]");
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace murmory::ai::testing
