// A library whose recording showed a credential and whose transcript says it aloud, asked about
// through the real generation engine on a hosted backend (an OpenAI-compatible server on loopback
// that keeps every request): no request carries the value, whichever way the question is answered.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string_view>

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

// A value said with words between its parts, as people spell it out and the recognizer writes it
// down: case words, "as in", the spelling alphabet, letters' names and the homophones of digits
// are read inside the value, up to a few words between two parts; other words end it, and
// ordinary words around it stay.
TEST(HostedModelMaskTest, HidesAValueSpelledWithWordsBetweenItsParts) {
  const HostedModelMask mask(std::vector<std::string>{"hunter2-Zq9", "4711", "team"});
  const struct {
    const char* name;
    std::string text;
    std::string masked;
  } rows[] = {
      {"a case word", "it is hunter two dash capital Z q nine.", "it is [hidden]."},
      {"case words of two words", "hunter two dash upper case Z lower q nine", "[hidden]"},
      {"big and small", "hunter two big Z small q nine", "[hidden]"},
      {"as in", "hunter two Z as in zebra q nine ok", "[hidden] ok"},
      {"the spelling alphabet", "hunter two zulu quebec nine", "[hidden]"},
      {"letters' names", "aitch you en tee ee ar two dash zed cue nine", "[hidden]"},
      {"homophones of digits", "hunter to dash Z q nine; pin four seven won one; pin four seven one one",
       "[hidden]; pin [hidden]; pin [hidden]"},
      {"a short value spelled as a word", "the tee ee ay em met", "the [hidden] met"},
      {"too many words between two parts", "hunter two capital capital capital capital Z q nine",
       "hunter two capital capital capital capital Z q nine"},
      {"a word that is none of them", "hunter two dash banana Z q nine", "hunter two dash banana Z q nine"},
      {"ordinary words", "my teammate said to see you at four, too", "my teammate said to see you at four, too"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask(row.text), row.masked) << row.name;
}

// Numbers said in the other languages a meeting may be transcribed in, with thousands and
// hundreds, and written in Chinese and Japanese numerals.
TEST(HostedModelMaskTest, HidesAValueSaidInOtherLanguagesOrInThousands) {
  const HostedModelMask mask(std::vector<std::string>{"hunter2-Zq9", "4711", "1148", "7305-1148", "vault-0705", "2024", "1005"});
  const struct {
    const char* name;
    std::string text;
    std::string masked;
  } rows[] = {
      {"German digits", "die Nummer ist sieben drei null f\u00FCnf eins eins vier acht.", "die Nummer ist [hidden]."},
      {"German in a value", "hunter zwei Zq neun", "[hidden]"},
      {"German compounds", "PIN siebenundvierzig elf", "PIN [hidden]"},
      {"French", "hunter deux tiret Z q neuf, PIN quarante-sept onze", "[hidden], PIN [hidden]"},
      {"French tens", "code mille cent quarante-huit", "code [hidden]"},
      {"Spanish", "hunter dos Z q nueve", "[hidden]"},
      {"Italian", "PIN quarantasette undici", "PIN [hidden]"},
      {"thousands and hundreds", "four thousand seven hundred eleven, one thousand one hundred forty-eight",
       "[hidden], [hidden]"},
      {"hundreds in groups", "forty-seven hundred eleven", "[hidden]"},
      {"British nought", "vault nought seven nought five", "[hidden]"},
      {"Chinese digits", "\u5BC6\u7801\u662F\u56DB\u4E03\u4E00\u4E00\u3002", "\u5BC6\u7801\u662F[hidden]\u3002"},
      {"Chinese units", "\u56DB\u5343\u4E03\u767E\u5341\u4E00", "[hidden]"},
      // 两千零二十四 and 一千零五: a zero holds each empty place between two units.
      {"Chinese zero holding a place", "\u5BC6\u7801\u662F\u4E24\u5343\u96F6\u4E8C\u5341\u56DB\uFF0C\u6216\u4E00\u5343\u96F6\u4E94\u3002",
       "\u5BC6\u7801\u662F[hidden]\uFF0C\u6216[hidden]\u3002"},
      {"numerals in a value", "hunter\u4E8C-Zq\u4E5D", "[hidden]"},
      {"numbers that are not it", "sieben Tage, quarante-sept ans, four thousand people",
       "sieben Tage, quarante-sept ans, four thousand people"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask(row.text), row.masked) << row.name;
}

// A value escaped as URLs, JSON and HTML write it: matched on the characters the escapes spell,
// the escapes' own characters replaced.
TEST(HostedModelMaskTest, HidesAnEscapedValue) {
  const HostedModelMask mask(std::vector<std::string>{"hunter2-Zq9", "sk-live-4f9A2bQ7xT"});
  const struct {
    const char* name;
    std::string text;
    std::string masked;
  } rows[] = {
      {"percent", "GET /login?token=hunter2%2DZq9&x=1", "GET /login?token=[hidden]&x=1"},
      {"percent, twice", "key=sk%2Dlive%2D4f9A2bQ7xT", "key=[hidden]"},
      {"percent letters", "%68%75nter2-Zq9", "[hidden]"},
      {"percent UTF-8", "hunter2%E2%80%93Zq9", "[hidden]"},
      {"JSON", R"({"password":"hunter2\u002dZq9"})", R"({"password":"[hidden]"})"},
      {"HTML by number", "hunter2&#45;Zq9 and hunter2&#x2D;Zq9", "[hidden] and [hidden]"},
      {"HTML by name", "hunter2&hyphen;Zq9", "[hidden]"},
      {"no escape", "100%25 sure, a \\u00 and &#;", "100%25 sure, a \\u00 and &#;"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask(row.text), row.masked) << row.name;
}

// Short numeric values beside the transcript's own lines: a line's time, speaker and note labels
// are never part of a value, and a value over two lines is hidden a line at a time.
TEST(HostedModelMaskTest, ALinesLabelsAreNeverPartOfAValue) {
  const HostedModelMask mask(std::vector<std::string>{"5012", "1234", "4711", "hunter2-Zq9"});
  const struct {
    const char* name;
    std::string text;
    std::string masked;
  } rows[] = {
      {"a digit before the next line's time", "we need 5\n[0:12] Bo: ok\n", "we need 5\n[0:12] Bo: ok\n"},
      {"a time like a value", "[12:34] Ana: hello\n[47:11] Bo: hi", "[12:34] Ana: hello\n[47:11] Bo: hi"},
      {"a passage's label", "[Bo] [12:34] hello", "[Bo] [12:34] hello"},
      {"a value at a line's end", "the pin is 4711\n[0:12] Bo: ok", "the pin is [hidden]\n[0:12] Bo: ok"},
      {"a value over two notes", "[0:30] (Your note) hunter2\n[0:45] (Your note) -Zq9",
       "[0:30] (Your note) [hidden]\n[0:45] (Your note) -[hidden]"},
      {"a speaker named by a value", "[0:12] hunter2-zq9: hello\n[0:15] Bo: 4711",
       "[0:12] [hidden]: hello\n[0:15] Bo: [hidden]"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask(row.text), row.masked) << row.name;
}

// A speaker's or note's name is read on its own, so the same name hides the same wherever it
// stands, after times of any length and in any of the labels the application writes. Transcripts
// made at random from a fixed seed, masked as written and with each name made another by invisible
// characters after it (which the mask passes over, as it does between a value's parts): the two
// must leave alike once those characters are taken out.
TEST(HostedModelMaskTest, ANameHidesTheSameAtEveryLineItLabels) {
  const HostedModelMask mask(std::vector<std::string>{"hunter2-Zq9", "4711", "Zq9x7"});
  static const char* const names[] = {"Bo", "Ana Lima", "hunter2-Zq9", "Zq9 hunter2", "hunter two dash Z q nine",
                                      "four seven one one", "4711-Zq9x7", "Speaker 2", "h%75nter2-Zq9", "the 4711 team",
                                      "Kp 47 11", "Zq9x7", "zq nine x seven"};
  static const char* const words[] = {"ok", "the", "pin", "is", "hunter", "two", "dash", "Z", "q", "nine", "4711",
                                      "four", "seven", "one", "budget", "we", "agreed", "so", "x", "um"};
  static const char* const invisible[] = {"\u200B", "\u200C", "\u200D", "\u2060"};
  const auto visible = [&](std::string text) {
    for (const char* mark : invisible) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, std::string_view(mark).size());
    }
    return text;
  };
  std::mt19937 random(90);
  for (int transcript = 0; transcript < 200; ++transcript) {
    std::string plain, apart;
    std::vector<int> seen(std::size(names));
    for (int line = 0; line < 30; ++line) {
      const std::size_t n = random() % std::size(names);
      const std::string name = names[n];
      // The name's occurrence in three base-4 digits of invisible characters: never the same twice.
      std::string other = name;
      for (int digit = 0, count = seen[n]++; digit < 3; ++digit, count /= 4) other += invisible[count % 4];
      const std::string time = std::to_string(random() % 120) + ":" + std::to_string(10 + random() % 50);
      const auto label = [&](const std::string& who) {
        switch (random() % 5) {
          case 0: return "[" + time + "] " + who + ": ";
          case 1: return "[" + who + "] [" + time + "] ";
          case 2: return "[" + std::to_string(random() % 40) + "] " + who + ": ";
          case 3: return "[" + time + "] (" + (name.size() <= 16 ? who : std::string("Your note")) + ") ";
          default: return "[" + who + "] ";
        }
      };
      // One draw of the label's form, the same for both.
      const auto state = random;
      plain += label(name);
      random = state;
      apart += label(other);
      std::string body;
      for (std::size_t w = 0, count = 2 + random() % 7; w < count; ++w) body += std::string(words[random() % std::size(words)]) + " ";
      plain += body + "\n";
      apart += body + "\n";
    }
    const std::string masked = mask(plain);
    ASSERT_EQ(masked, visible(mask(apart))) << plain;
    EXPECT_EQ(masked.find("hunter2-Zq9"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("Zq9x7"), std::string::npos) << masked;
  }
}

// Values made to fork the walks at every word (each "tee" read as t and as its letters, in values
// of both) keep the walks followed at once within the bound, and a value after them is found.
TEST(HostedModelMaskTest, AHostileTextKeepsTheWalksWithinTheirBound) {
  std::vector<std::string> values{"hunter2-Zq9"};
  for (unsigned bits = 0; bits < 4096; ++bits) {
    std::string value;
    for (unsigned k = 0; k < 12; ++k) value += bits >> k & 1 ? "tee" : "t";
    values.push_back(value + "x");
  }
  const HostedModelMask mask(values);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += i % 7 == 6 ? "tee, " : "tee ";
  text += "and hunter2-Zq9";
  EXPECT_LE(mask.walksAtMost(text), HostedModelMask::mostWalks);
  const std::string masked = mask(text);
  EXPECT_EQ(masked.substr(masked.size() - 12), "and [hidden]");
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
