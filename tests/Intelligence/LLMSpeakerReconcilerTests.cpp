#include "Intelligence/RAG/LLMSpeakerReconciler.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "support/LogCapture.h"

using namespace murmory::ai;
using Reconciler = LLMSpeakerReconciler;
using Segment = TranscriptionEngine::Segment;
using Speaker = TranscriptionEngine::Speaker;

namespace {

// Answers each request with the next scripted reply: its pieces, then an error when it has one.
class ScriptedModel final : public SpeakerReconcilerModel {
 public:
  struct Script {
    std::vector<std::string> pieces;
    bool fails = false;
    std::size_t repeatBytes = 0;  // then this many more bytes, in 64 KiB pieces
  };
  std::deque<Script> replies;
  std::vector<Request> requests;
  std::size_t piecesRead = 0;

  std::unique_ptr<Reply> directGenerate(const Request& request) override {
    requests.push_back(request);
    Script script = replies.empty() ? Script{{"{}"}} : replies.front();
    if (!replies.empty()) replies.pop_front();
    return std::make_unique<ScriptedReply>(std::move(script), piecesRead);
  }

 private:
  class ScriptedReply final : public Reply {
   public:
    ScriptedReply(Script script, std::size_t& read) : script_(std::move(script)), read_(read) {}
    asio::awaitable<std::optional<std::string>> next() override {
      if (next_ < script_.pieces.size()) {
        ++read_;
        co_return script_.pieces[next_++];
      }
      if (script_.repeatBytes > 0) {
        const std::size_t n = std::min<std::size_t>(script_.repeatBytes, 64 * 1024);
        script_.repeatBytes -= n;
        ++read_;
        co_return std::string(n, 'x');
      }
      if (script_.fails) throw std::runtime_error("backend unavailable");
      co_return std::nullopt;
    }

   private:
    Script script_;
    std::size_t& read_;
    std::size_t next_ = 0;
  };
};

std::vector<Segment> run(const std::vector<Segment>& segments, const Reconciler::MeetingContext& context,
                         ScriptedModel& model) {
  asio::io_context io;
  const Reconciler reconciler;
  auto done = asio::co_spawn(io, reconciler.reconcile(segments, context, model), asio::use_future);
  io.run();
  return done.get();
}

Segment line(Speaker speaker, std::string text, double start = 0) {
  Segment s;
  s.start = start;
  s.end = start + 1;
  s.text = std::move(text);
  s.speaker = std::move(speaker);
  s.confidence = 0.9f;
  s.nameSource = TranscriptionEngine::NameSource::voice;
  s.voiceProfileId = 3;
  s.voiceCluster = 4;
  s.roomCluster = 5;
  s.diarizationCluster = 6;
  return s;
}

const std::vector<std::string> annLee{"Ann Lee", "Ann", "Annie"};

}  // namespace

TEST(LLMSpeakerReconcilerTest, ExactPromptTexts) {
  Reconciler::MeetingContext context;
  context.title = "Budget";
  context.userNames = annLee;
  context.attendeeHints = {"Bob", "Cy"};
  const std::vector<Segment> segments{line(Speaker::remote(0), "r0"), line(Speaker::remote(0), "r1"),
                                      line(Speaker::remote(0), "r2"), line(Speaker::remote(0), "r3"),
                                      line(Speaker::remote(0), "r4"), line(Speaker::remote(0), "r5"),
                                      line(Speaker::remote(0), "r6"), line(Speaker::user(), "hi"),
                                      line(Speaker::unknown(), "yo")};
  const auto chunk = Reconciler::trackZeroRequest(segments, {7, 8}, context);
  EXPECT_EQ(chunk.prompt, "Recording Title: \"Budget\"\nKnown participants: Bob, Cy.\n\nSegments to analyze:\n[7] hi\n[8] yo");
  EXPECT_EQ(chunk.systemPrompt,
            "You are an expert conversation analyst.\nAnalyze the numbered transcript segments from an audio recording.\n"
            "Determine if there is only ONE speaker or MORE THAN ONE speaker:\n\n1. SINGLE SPEAKER:\nIf only ONE person "
            "is speaking (monologue, solo voice memo, personal notes, presentation, or single-speaker talk):\nReturn "
            "JSON:\n{\"multi_speaker\": false}\n\n2. MULTIPLE SPEAKERS:\nIf TWO OR MORE distinct people are speaking "
            "(dialogue, conversation, back-and-forth discussion, interview, TV show, podcast):\nReturn JSON:\n{\n  "
            "\"multi_speaker\": true,\n  \"turns\": [\n    {\"from\": 7, \"to\": 8, \"speaker\": \"You\"},\n    "
            "{\"from\": 8, \"to\": 8, \"speaker\": \"Mic speaker 1\"}\n  ]\n}\n\nRules for multiple speakers:\n- "
            "\"from\" and \"to\" are segment numbers (inclusive). Group consecutive segments spoken by the same "
            "speaker.\n- Cover every numbered segment from 7 to 8 without gaps.\n- If a speaker's name or character "
            "name is clearly mentioned in dialogue (e.g., \"Captain\", \"Sarah\"), use that name.\n- Otherwise, use "
            "\"You\" for the host/user and \"Mic speaker 1\", \"Mic speaker 2\", etc. for the others.\n- Do NOT label "
            "everyone as \"You\" when multiple distinct people are talking.\n- Return valid JSON only, with no markdown "
            "formatting.\nThe microphone owner is Ann Lee. Label their turns \"You\". A line that addresses Ann Lee or "
            "Ann or Annie is spoken by someone else.");
  const auto spanned = Reconciler::trackZeroRequest(segments, {5, 7}, context);
  EXPECT_NE(spanned.prompt.find("[5] r5\n[6] [Speaker 1]: r6\n[7] hi"), std::string::npos);

  const auto names = Reconciler::nameRequest("[You]: hi", context);
  EXPECT_EQ(names.prompt, "Meeting dialogue excerpt:\n[You]: hi");
  EXPECT_EQ(names.systemPrompt,
            "You are an expert conversation analyst.\nIdentify the real names of the participants labeled 'Speaker 1', "
            "'Speaker 2', etc. from the dialogue cues (such as direct greetings 'Hey Sarah', 'Thanks Alex', "
            "self-introductions 'This is David', or meeting context).\nThe speaker 'You' is the user, Ann Lee (also "
            "called Ann, Annie).\nWhen another speaker says Ann Lee, Ann, Annie, they are talking TO 'You'. Never "
            "assign any of these names to a 'Speaker N': Ann Lee, Ann, Annie.\nMeeting title: \"Budget\"\nPossible "
            "participants: Bob, Cy.\n\nRules:\n1. Only assign a real name if there is clear conversational evidence or "
            "direct address.\n2. Do NOT guess names for speakers if there is no evidence.\n3. Output ONLY valid JSON "
            "in this exact structure:\n{\"Speaker 1\": \"Sarah\", \"Speaker 2\": \"David\"}\nIf no names can be "
            "identified with confidence, return empty JSON: {}");
  EXPECT_EQ(Reconciler::userInstructions({}), "The speaker 'You' is the person recording.");
}

TEST(LLMSpeakerReconcilerTest, NameMappingReplies) {
  using Mapping = std::map<std::string, std::string>;
  struct Case {
    const char* reply;
    Mapping mapping;
  };
  const Case cases[] = {
      {"{\"Speaker 1\": \"Sarah\"}", {{"Speaker 1", "Sarah"}}},
      {"```json\n{\"Speaker 1\": \"Sarah\"}\n```", {{"Speaker 1", "Sarah"}}},
      {"Here you go: {\"Speaker 1\": \"Sarah\"} hope it helps", {{"Speaker 1", "Sarah"}}},
      {"} nothing {", {}},
      {"{\"Speaker 1\": \"unknown\", \"Speaker 2\": \"  David  \", \"Speaker 3\": 4}", {{"Speaker 2", "David"}}},
      {"not json at all", {}},
      {"[\"Speaker 1\"]", {}},
      {"{\"You\": \"Sarah\", \"Unknown\": \"Sarah\", \"Speaker 1\": \"you\"}", {}},
      {"{\"Speaker 1\": \"a b\", \"Speaker 2\": \"ANN\", \"Speaker 3\": \"Cy\"}", {{"Speaker 3", "Cy"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Reconciler::filterNameMapping(Reconciler::parseNameMappingJSON(c.reply), {"A B", "A", "Ann"}), c.mapping)
        << c.reply;
}

TEST(LLMSpeakerReconcilerTest, SeparationReplies) {
  std::vector<std::int64_t> chunk;
  for (std::int64_t i = 12; i <= 51; ++i) chunk.push_back(i);
  auto speakerAt = [&](const std::string& reply, std::int64_t index) {
    return Reconciler::parseTrackZeroSeparationJSON(reply, chunk, annLee).at(index);
  };
  const auto you = Speaker::user();
  const auto mic = [](const char* name) { return Speaker::custom(name); };
  struct Case {
    const char* reply;
    std::vector<std::pair<std::int64_t, Speaker>> expected;
  };
  const std::vector<Case> cases = {
      {"{\"multi_speaker\": false}", {{12, you}, {51, you}}},
      {"{\"something\": 1}", {{12, you}, {51, you}}},
      {"{\"multi_speaker\": true, \"turns\": [{\"from\": 12, \"to\": 14, \"speaker\": \"You\"}, {\"from\": 15, \"to\": 51, "
       "\"speaker\": \"Speaker 2\"}]}",
       {{12, you}, {14, you}, {15, mic("Mic speaker 2")}, {51, mic("Mic speaker 2")}}},
      {"```\n[{\"from\": 20, \"to\": 13, \"speaker\": \"Bo\"}, {\"from\": 30, \"speaker\": \"you\"}]\n```",
       {{12, mic("Mic speaker 1")}, {13, mic("Bo")}, {20, mic("Bo")}, {29, mic("Bo")}, {30, you}, {51, you}}},
      {"{\"is_multi_speaker\": \"TRUE\", \"speaker_segments\": [{\"segment_id\": 12, \"speaker_name\": \"Sarah\"}, "
       "{\"segment_id\": 13, \"speaker_name\": \"You\"}]}",
       {{12, mic("Sarah")}, {13, you}, {40, you}}},
      {"{\"multi_speaker\": true, \"mapping\": {\"12\": \"You\", \"13\": \"Mic speaker 1\"}}",
       {{12, you}, {13, mic("Mic speaker 1")}, {14, mic("Mic speaker 1")}}},
      {"{\"multi_speaker\": true, \"turns\": [{\"from\": 12, \"to\": 51, \"speaker\": \"Sarah\"}]}", {{12, you}, {30, you}}},
      {"{\"multi_speaker\": true, \"turns\": [{\"from\": 12, \"to\": 20, \"speaker\": \"Annie\"}, {\"from\": 21, \"to\": "
       "51, \"speaker\": \"Bo\"}]}",
       {{12, you}, {21, mic("Bo")}}},
      {"{\"multi_speaker\": true, \"turns\": [{\"from\": \"12\", \"to\": 20, \"speaker\": \"Bo\"}, {\"from\": 12.5, "
       "\"speaker\": \"Cy\"}]}",
       {{12, you}, {51, you}}},
      {"] garbage [", {{12, you}}},
      // Turns far outside the span are walked only inside it; integers beyond 64 bits are unusable.
      {"{\"multi_speaker\": true, \"turns\": [{\"from\": -9000000000000000000, \"to\": 9000000000000000000, "
       "\"speaker\": \"Bo\"}, {\"from\": 40, \"to\": 99999999999999999999, \"speaker\": \"Cy\"}, {\"from\": 45, \"to\": "
       "1e300, \"speaker\": \"You\"}]}",
       {{12, mic("Bo")}, {40, mic("Cy")}, {41, mic("Bo")}, {45, you}, {46, mic("Bo")}, {51, mic("Bo")}}},
  };
  for (const auto& c : cases) {
    const auto result = Reconciler::parseTrackZeroSeparationJSON(c.reply, chunk, annLee);
    EXPECT_EQ(result.size(), chunk.size()) << c.reply;
    for (const auto& [index, speaker] : c.expected) EXPECT_EQ(speakerAt(c.reply, index), speaker) << c.reply << " @" << index;
  }
  EXPECT_EQ(Reconciler::micSpeakerLabel("speaker 2"), "Mic speaker 2");
  EXPECT_EQ(Reconciler::micSpeakerLabel("Mic speaker 2"), "Mic speaker 2");
  EXPECT_EQ(Reconciler::micSpeakerLabel("Sarah"), "Sarah");
}

TEST(LLMSpeakerReconcilerTest, AcousticBleed) {
  const auto remote = line(Speaker::remote(0), "we should ship the release today", 10);
  struct Case {
    const char* name;
    std::vector<Segment> lines;
    std::size_t kept;
  };
  auto you = [](const char* text, double start) { return line(Speaker::user(), text, start); };
  const std::vector<Case> cases = {
      {"a repeat 0.4 s later", {remote, you("we should ship the release", 10.4)}, 1},
      {"the same 1.0 s later", {remote, you("we should ship the release", 11.0)}, 2},
      {"similarity exactly 0.65 is kept", {line(Speaker::remote(0), "aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll mmm nnn ooo ppp qqq rrr sss ttt", 0),
                                             you("aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll mmm", 0.2)}, 2},
      {"short words never count", {line(Speaker::remote(0), "ok so we go", 0), you("ok so we go", 0.1)}, 2},
      {"five lines back", {remote, you("x", 10.1), you("y", 10.2), you("z", 10.3), line(Speaker::remote(1), "other", 10.4),
                           line(Speaker::remote(1), "more", 10.5), line(Speaker::remote(1), "still", 10.6),
                           line(Speaker::remote(1), "again", 10.7), you("we should ship the release", 10.8)}, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(Reconciler::filterAcousticBleed(c.lines).size(), c.kept) << c.name;
}

TEST(LLMSpeakerReconcilerTest, MicrophoneChunksAreRequestedInOrderAndFailuresFallBackToYou) {
  std::vector<Segment> segments;
  for (int i = 0; i < 85; ++i) segments.push_back(line(Speaker::user(), "line " + std::to_string(i), i * 2.0));
  ScriptedModel model;
  model.replies = {
      {{"{\"multi_speaker\": true, \"turns\": [{\"from\": 0, \"to\": 19, \"speaker\": \"You\"}, ", "{\"from\": 20, \"to\": 39, \"speaker\": \"Speaker 2\"}]}"}},
      {{"{\"multi_speaker\": true, \"turns\": [{\"from\": 40, \"to\": 79, \"speaker\": \"Bo\"}, {\"from\": 41, \"speaker\": \"You\"}]}"}, true},
      {{"{\"multi_speaker\": true, \"turns\": [{\"from\": 80, \"to\": 82, \"speaker\": \"You\"}, {\"from\": 83, \"to\": 84, \"speaker\": \"Cy\"}]}"}},
      {{"{\"Mic speaker 2\": \"Dana\", \"Cy\": \"Cyrus\"}"}},
  };
  Reconciler::MeetingContext context;
  context.title = "Standup";
  context.fixedSpeakerNames = {"Cy"};
  const auto out = run(segments, context, model);
  ASSERT_EQ(model.requests.size(), 4u);
  EXPECT_NE(model.requests[0].prompt.find("[0] line 0\n"), std::string::npos);
  EXPECT_NE(model.requests[0].prompt.find("[39] line 39"), std::string::npos);
  EXPECT_EQ(model.requests[0].prompt.find("[40]"), std::string::npos);
  EXPECT_NE(model.requests[1].prompt.find("[40] line 40\n"), std::string::npos);
  EXPECT_NE(model.requests[2].prompt.find("[80] line 80\n[81]"), std::string::npos);
  EXPECT_EQ(model.requests[2].prompt.find("[79]"), std::string::npos);
  ASSERT_EQ(out.size(), 85u);
  EXPECT_EQ(out[0].speaker, Speaker::user());
  EXPECT_FALSE(out[0].nameSource);
  EXPECT_FALSE(out[0].roomCluster);
  EXPECT_EQ(out[20].speaker, Speaker::custom("Dana"));  // "Mic speaker 2", then named
  EXPECT_EQ(out[20].nameSource, TranscriptionEngine::NameSource::llm);
  EXPECT_EQ(out[45].speaker, Speaker::user());  // the failed chunk
  EXPECT_EQ(out[84].speaker, Speaker::custom("Cy"));  // fixed: the model's name is not applied
  EXPECT_EQ(out[84].text, "line 84");
}

// A reply that never comes, and the task is cancelled (the quit): the reconciling ends there with
// the cancellation, asking for nothing more, and the stop is not logged as a failed reply.
TEST(LLMSpeakerReconcilerTest, ACancelledReconcilingEndsAtTheReplyItWaitsFor) {
  class SilentModel final : public SpeakerReconcilerModel {
   public:
    int requests = 0;
    std::unique_ptr<Reply> directGenerate(const Request&) override {
      ++requests;
      return std::make_unique<SilentReply>();
    }

   private:
    class SilentReply final : public Reply {
     public:
      asio::awaitable<std::optional<std::string>> next() override {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
        co_return std::nullopt;
      }
    };
  };
  std::vector<Segment> segments;
  for (int i = 0; i < 85; ++i) segments.push_back(line(Speaker::user(), "line " + std::to_string(i), i * 2.0));
  SilentModel model;
  const Reconciler::MeetingContext context;
  murmory::testing::LogCapture logs;
  asio::io_context io;
  asio::cancellation_signal cancel;
  const Reconciler reconciler;
  auto done = asio::co_spawn(io, reconciler.reconcile(segments, context, model),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_THROW(done.get(), asio::system_error);
  EXPECT_EQ(model.requests, 1);
  EXPECT_TRUE(logs.messages("SpeakerReconciler").empty()) << logs.messages("SpeakerReconciler").front();
}

TEST(LLMSpeakerReconcilerTest, DegenerateTranscriptsAndUnusableReplies) {
  ScriptedModel model;
  Reconciler::MeetingContext context;
  EXPECT_TRUE(run({}, context, model).empty());
  EXPECT_TRUE(model.requests.empty());

  // One unknown line becomes a plain "You" line; then names are asked for and none come.
  auto out = run({line(Speaker::unknown(), "hello")}, context, model);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].speaker, Speaker::user());
  EXPECT_FALSE(out[0].voiceCluster);
  EXPECT_FALSE(out[0].diarizationCluster);
  EXPECT_EQ(model.requests.size(), 1u);

  // The microphone is the user's alone: its unknown lines stay as they are.
  context.microphoneIsUser = true;
  model.requests.clear();
  const std::vector<Segment> unknowns{line(Speaker::unknown(), "a", 0), line(Speaker::unknown(), "b", 5)};
  model.replies = {{{"{}"}}};
  EXPECT_EQ(run(unknowns, context, model), unknowns);
  EXPECT_EQ(model.requests.size(), 1u);  // names only

  // An oversized reply is no answer, read no further than the cap; an error keeps the lines.
  context.microphoneIsUser = false;
  const std::vector<Segment> remote{line(Speaker::remote(0), "hi Sarah", 0), line(Speaker::remote(1), "hello", 3)};
  model.replies = {{{"{\"Speaker 1\": \"Sarah\""}, false, 100 * 1024 * 1024}};
  model.piecesRead = 0;
  EXPECT_EQ(run(remote, context, model), remote);
  EXPECT_LE(model.piecesRead, 6u);
  model.replies = {{{"{\"Speaker 1\": \"Sarah\"}"}, true}};
  EXPECT_EQ(run(remote, context, model), remote);
  model.replies = {{{"{\"Speaker 1\": \"Sarah\"}"}}};
  out = run(remote, context, model);
  EXPECT_EQ(out[0].speaker, Speaker::custom("Sarah"));
  EXPECT_FALSE(out[0].voiceProfileId);
  EXPECT_EQ(out[0].roomCluster, 5);
  EXPECT_EQ(out[0].diarizationCluster, 6);
  EXPECT_EQ(out[1], remote[1]);

  // A first line longer than the snippet allows: no name request.
  model.requests.clear();
  run({line(Speaker::remote(0), std::string(2600, 'a'))}, context, model);
  EXPECT_TRUE(model.requests.empty());
}
