// The real binary set up by its user for a hosted model: an OpenAI-compatible host on loopback that
// keeps every request. A library whose screen showed a credential, and whose transcript says it
// aloud: what the application sends that host, and what it keeps of the host's errors.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "Intelligence/GenerationFakes.h"
#include "Platform/Unicode.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/Eventually.h"
#include "support/ScreenCredential.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace murmory::testing {
namespace {

constexpr const char* kSecret = "hunter2-Zq9";
// What the host answers every request with: the value, quoted back.
constexpr const char* kQuoted = "The lab wifi password is hunter2-Zq9.";
// The user prompt of each request the application makes by itself at launch.
constexpr const char* kLabelRequest = "Write a label of 3 to 7 words";
constexpr const char* kSummaryRequest = "Provide a comprehensive summary";
constexpr const char* kActionItemsRequest = "If there are no action items, answer exactly: NONE";

class ApplicationProcessHostedModel : public ApplicationProcess {
 protected:
  struct Failure {
    int status = 0;
    std::string body;
  };
  using FailWhen = std::function<std::optional<Failure>(const std::string& body)>;

  // The host: each request kept, then failed when `fail` gives a failure, else answered with a
  // stream that quotes the value.
  void serve(FailWhen fail = {}) {
    host_.routes().Post("/v1/chat/completions", [this, fail](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(request.body);
      }
      if (auto failure = fail ? fail(request.body) : std::nullopt) {
        response.status = failure->status;
        response.set_content(failure->body, "application/json");
        return;
      }
      ai::testing::serveEvents(response, {ai::testing::openAIEvent("The lab wifi password is "),
                                          ai::testing::openAIEvent(kSecret), ai::testing::openAIEvent("."),
                                          "data: [DONE]\n\n"});
    });
    host_.start();
  }

  // The recording, its key screen and the credential read from it, before the first launch.
  void makeLibrary() {
    fs::create_directories(folder_ / "data" / "Murmory");
    db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
    recording_ = library.saveRecording(title_, std::chrono::system_clock::now(), 120, folder_ / "lab.m4a", 10,
                                       std::string("us.zoom.xos"), std::nullopt, std::nullopt, false);
    std::vector<db::DatabaseManager::TranscriptSegment> said(lines_.size());
    std::string full;
    for (std::size_t i = 0; i < said.size(); ++i) {
      said[i].startTime = 20.0 + 22.0 * static_cast<double>(i);
      said[i].endTime = said[i].startTime + 5;
      said[i].text = lines_[i];
      said[i].speaker = i + 1 == said.size() ? lastSpeaker_ : "Bo";
      full += lines_[i] + " ";
    }
    library.saveTranscript(recording_, full, std::string("en"), 1, said);
    ASSERT_TRUE(storeScreenCredential(library, recording_, "Lab wifi password", kSecret));
    if (secondSecret_.empty()) return;
    auto details = library.keyDetails(recording_);
    ASSERT_EQ(details.size(), 1u);
    std::vector<db::KeyDetailRecord> records{details[0].record, details[0].record};
    records[1].ordinal = 2;
    records[1].name = "Room code";
    records[1].kind = "secret";
    records[1].value = secondSecret_;
    ASSERT_TRUE(library.replaceKeyDetails(recording_, ai::KeyDetails::version, true,
                                          library.keyDetailSourceSignature(recording_), records));
  }

  // The user's own steps: the hosted backend in the settings and its key in the keychain.
  void chooseTheHost() {
    const std::vector<std::vector<std::string>> steps = {
        {"settings", "set", "ai.provider", "openai"},
        {"settings", "set", "ai.openAIBaseURL", "http://127.0.0.1:" + std::to_string(host_.port())},
        {"settings", "set", "ai.openAIModel", "gpt-test"},
        {"settings", "set", "autoGenerateActionItems", "true"},
    };
    for (const auto& words : steps) {
      const auto set = verb(words);
      ASSERT_EQ(set.status, 0) << words[2] << ": " << set.err;
    }
    const auto key = verb({"keys", "set", "openai"}, "sk-test-key\n");
    ASSERT_EQ(key.status, 0) << key.err;
  }

  // The library and the user's choice of the host, then the application started on them with every
  // log line on its output, whether a journal runs or not.
  void launchOnTheHost(FailWhen fail = {}) {
    serve(std::move(fail));
    ASSERT_NO_FATAL_FAILURE(makeLibrary());
    ASSERT_NO_FATAL_FAILURE(chooseTheHost());
    appLog_ = folder_ / "app.log";
    extraEnvironment_ = {"MURMORY_LOG_LEVEL=debug"};
    app_ = start();
    extraEnvironment_.clear();
    ASSERT_GT(app_, 0);
    ASSERT_TRUE(waitUntilComposed());
  }
  void quit() {
    EXPECT_EQ(verb({"quit"}).status, 0);
    EXPECT_EQ(exitStatus(app_), 0);
  }
  // Launched on the host until the requests of launch were made, then quit: `check` sees every
  // request sent, and the summary's, which carries the transcript, holds each of `transcriptHolds`.
  void checkTheRequestsOfLaunch(const std::function<void(const std::string& body)>& check,
                                const std::vector<std::string>& transcriptHolds) {
    ASSERT_NO_FATAL_FAILURE(launchOnTheHost());
    ASSERT_TRUE(eventually([&] { return asked(kLabelRequest) && asked(kSummaryRequest) && asked(kActionItemsRequest); }, 60s))
        << fileText(appLog_);
    quit();
    bool sawTranscript = false;
    for (const auto& body : bodies()) {
      SCOPED_TRACE(body);
      check(body);
      if (body.find(kSummaryRequest) == std::string::npos) continue;
      sawTranscript = true;
      for (const auto& held : transcriptHolds) EXPECT_NE(body.find(held), std::string::npos) << held;
    }
    EXPECT_TRUE(sawTranscript);
  }

  // Each of `forms` said on a line of its own ("Form 2 is ... here."): no request carries any of
  // `parts` (lower case), and the summary's carries each line with "[hidden]" in its form's place.
  void checkTheFormsLeaveHidden(const std::vector<std::string>& forms, const std::vector<std::string>& parts) {
    lines_ = {"Welcome to the lab tour."};
    std::vector<std::string> holds;
    for (std::size_t i = 0; i < forms.size(); ++i) {
      lines_.push_back("Form " + std::to_string(i + 1) + " is " + forms[i] + " here.");
      holds.push_back("Form " + std::to_string(i + 1) + " is [hidden] here.");
    }
    checkTheRequestsOfLaunch(
        [&](const std::string& body) {
          const std::string lowered = platform::unicode::lowercased(body);
          for (const auto& part : parts) EXPECT_EQ(lowered.find(part), std::string::npos) << part;
        },
        holds);
  }

  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  bool asked(const std::string& request) {
    for (const auto& body : bodies()) {
      if (body.find(request) != std::string::npos) return true;
    }
    return false;
  }

  std::string title_ = "Lab setup";
  std::vector<std::string> lines_ = {"Welcome to the lab tour.", kQuoted, "Badges are at the front desk."};
  std::string lastSpeaker_ = "Bo";
  std::string secondSecret_;  // a short one beside the credential, when given
  LoopbackServer host_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::int64_t recording_ = 0;
  pid_t app_ = -1;
};

TEST_F(ApplicationProcessHostedModel, NoRequestOfTheApplicationCarriesACredentialOfTheLibrary) {
  ASSERT_NO_FATAL_FAILURE(launchOnTheHost());
  // At launch the application labels the key screen, then writes the summary and the action items.
  ASSERT_TRUE(eventually(
      [&] {
        return asked(kLabelRequest) && asked(kSummaryRequest) && asked(kActionItemsRequest) &&
               query("select coalesce(summary, '') from recordings") == std::string(kQuoted) + "\n";
      },
      60s))
      << fileText(appLog_);

  // Chat needs the text-embedding model, which no test can place: every question is refused before
  // anything is sent, about one recording, as a follow-up, line by line, or across recordings.
  const std::string id = std::to_string(recording_);
  const std::string refusal = "Chat needs the text-embedding model: run `murmory ai install`.\n";
  struct Question {
    const char* name;
    std::vector<std::string> words;
    std::string input;
    std::string err;
  };
  const Question questions[] = {
      {"one recording", {"ask", "--recording", id, "What is the lab wifi password?"}, "", refusal},
      {"a follow-up", {"ask", "--recording", id, "--session", "s-lab", "Say it again"}, "", refusal},
      {"a chat", {"chat", "--recording", id}, "What is the lab wifi password?\nSay it again\n", refusal + refusal},
      {"across recordings", {"ask", "What is the lab wifi password?"}, "", refusal},
  };
  for (const auto& q : questions) {
    SCOPED_TRACE(q.name);
    const auto answer = verb(q.words, q.input);
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.out, "");
    EXPECT_EQ(answer.err, q.err);
  }
  EXPECT_FALSE(asked("What is the lab wifi password?"));
  quit();

  struct Road {
    const char* request;
    std::string masked;  // where the value was
  };
  const Road roads[] = {
      {kLabelRequest, "Lab wifi password: [hidden]"},
      {kSummaryRequest, "The lab wifi password is [hidden]."},
      {kActionItemsRequest, "The lab wifi password is [hidden]."},
  };
  const auto sent = bodies();
  for (const auto& road : roads) {
    SCOPED_TRACE(road.request);
    for (const auto& body : sent) {
      if (body.find(road.request) != std::string::npos) {
        EXPECT_NE(body.find(road.masked), std::string::npos) << body;
      }
    }
  }
  for (const auto& body : sent) EXPECT_EQ(body.find(kSecret), std::string::npos) << body;
  EXPECT_EQ(fileText(appLog_).find(kSecret), std::string::npos);
}

// A host that fails with an error body naming a file and a word of its own: neither reaches a log
// line, and nothing of the failure is kept as the summary.
TEST_F(ApplicationProcessHostedModel, AHostsErrorBodyReachesNoLogLine) {
  const std::string path = "/home/ann/Private/plans-Qx7.txt";
  const std::string word = "WORDMARK-Kp3";
  ASSERT_NO_FATAL_FAILURE(launchOnTheHost([&](const std::string& body) -> std::optional<Failure> {
    if (body.find(kSummaryRequest) == std::string::npos) return std::nullopt;
    return Failure{500, R"({"error":{"message":"cannot read )" + path + ": " + word + R"("}})"};
  }));
  ASSERT_TRUE(eventually(
      [&] { return fileText(appLog_).find("Summary generation failed for recording " + std::to_string(recording_)) != std::string::npos; },
      60s))
      << fileText(appLog_);
  quit();
  const std::string log = fileText(appLog_);
  for (const auto& mark : {path, word, std::string("Private"), std::string("cannot read")}) {
    EXPECT_EQ(log.find(mark), std::string::npos) << mark;
  }
  EXPECT_EQ(query("select coalesce(summary, '') from recordings"), "\n");
}

// Speech recognition and people rarely write a credential as it was read from the screen: every
// spelling of it, in the transcript, the title and a speaker's name, and one said over two lines,
// leaves the machine hidden; a short secret ("team") only where it stands as a word.
TEST_F(ApplicationProcessHostedModel, EverySpellingOfACredentialLeavesTheMachineHidden) {
  title_ = "Lab setup hunter2 Zq9";
  lines_ = {"Welcome to the lab tour, team.",
            "The password is HUNTER2-ZQ9.",
            "Or hunter2 - Zq9, as I said.",
            "Some write hunter2.Zq9 or hunter2Zq9.",
            "With an en dash hunter2\u2013Zq9, or hunter2\u200b-Zq9 pasted.",
            "The last one is hunter2",
            "Zq9, says my teammate."};
  lastSpeaker_ = "hunter2-zq9";
  secondSecret_ = "team";
  checkTheRequestsOfLaunch(
      [](const std::string& body) {
        const std::string lowered = platform::unicode::lowercased(body);
        EXPECT_EQ(lowered.find("hunter2"), std::string::npos);
        EXPECT_EQ(lowered.find("zq9"), std::string::npos);
        EXPECT_FALSE(std::regex_search(lowered, std::regex("\\bteam\\b")));
      },
      {"my teammate", "The password is [hidden].", "lab tour, [hidden]."});
}

// The credential said aloud, as speech recognition writes it down, and pasted in characters that
// only look like its own: neither form leaves the machine, and the words around it do.
TEST_F(ApplicationProcessHostedModel, ACredentialSaidAloudOrInLookAlikesLeavesTheMachineHidden) {
  const std::string said = "hunter two dash Z q nine";
  const std::string fullwidth = "\uFF48\uFF55\uFF4E\uFF54\uFF45\uFF52\uFF12\uFF0D\uFF3A\uFF51\uFF19";
  const std::string cyrillic = "\u041DUNT\u0415R2-ZQ9";
  lines_ = {"Welcome to the lab tour.", "The vault code is " + said + ".", "Pasted as " + fullwidth + " in the chat.",
            "Or in other letters, " + cyrillic + "."};
  checkTheRequestsOfLaunch(
      [&](const std::string& body) {
        for (const auto& form : {said, fullwidth, cyrillic}) EXPECT_EQ(body.find(form), std::string::npos) << form;
      },
      {"The vault code is [hidden].", "Pasted as [hidden] in the chat.", "Or in other letters, [hidden]."});
}

// The credential said with words between its parts, in other languages' number words, and escaped
// as URLs, JSON and HTML write it: none of these reaches the host, and the words around each do.
TEST_F(ApplicationProcessHostedModel, ACredentialSpelledOutInOtherLanguagesOrEscapedLeavesTheMachineHidden) {
  const std::vector<std::string> forms = {
      "hunter two dash capital Z q nine",
      "aitch you en tee ee ar to dash zulu as in zebra quebec nine",
      "hunter zwei Zq neun",
      "hunter deux tiret Z q neuf",
      "hunter2%2DZq9",
      "hunter2\\u002dZq9",
      "hunter2&#45;Zq9",
  };
  checkTheFormsLeaveHidden(forms, {"hunter", "zq", "aitch", "zulu", "zebra", "neun", "neuf", "%2d", "u002d", "&#45;"});
}

// The credential and a PIN said in Portuguese, with hesitations and spelling aids between the
// parts, in number words joined into one, and escaped as C, quoted-printable and HTML without its
// ";" write it, or escaped twice: none of these reaches the host, and the words around each do.
TEST_F(ApplicationProcessHostedModel, ACredentialSaidWithHesitationsJoinedNumbersOrEscapedTwiceLeavesTheMachineHidden) {
  secondSecret_ = "4711";
  const std::vector<std::string> forms = {
      "hunter dois tra\u00E7o Z q nove",
      "quatro mil setecentos e onze",
      "hunter two dash, um, Z for zebra q niner",
      "hunter two then a dash, then capital letter Z small letter q nine",
      "viertausendsiebenhundertelf",
      "quattromilasettecentoundici",
      "\\x48unter2-Zq9",
      "hunter2=2DZq9",
      "hunter2&#45Zq9",
      "hunter2%252DZq9",
      "hunter2&amp;#45;Zq9",
  };
  checkTheFormsLeaveHidden(forms, {"hunter", "unter2", "zq", "zebra", "niner", "quatro", "setecentos", "onze",
                                   "viertausend", "quattromila", "=2d", "%252d", "&#45", "&amp;"});
}

// The credential and a PIN spelled with the letters' names, marks, aids, case words and articles of
// the other claimed languages, and with a digit said twice: none of these reaches the host, and the words
// around each do.
TEST_F(ApplicationProcessHostedModel, ACredentialSpelledWithEachLanguagesMarksAndAidsLeavesTheMachineHidden) {
  secondSecret_ = "4711";
  const std::vector<std::string> forms = {
      "hunter due trattino basso Z come zebra q nove",
      "hunter zwei Unterstrich der Buchstabe Z q neun",
      "hunter dois arobase a letra Z de zebra q nove",
      "hunter twee schuine streep hoofdletter Z als zebra kleine letter q negen",
      "vier sieben doppel eins",
      "four seven double 1",
      "ha u enne ti e erre due trattino zeta cu nove",
  };
  checkTheFormsLeaveHidden(forms, {"hunter", "trattino", "unterstrich", "buchstabe", "arobase", "letra", "schuine",
                                   "kleine", "zebra", "doppel", "double 1", "enne", "erre"});
}

}  // namespace
}  // namespace murmory::testing
