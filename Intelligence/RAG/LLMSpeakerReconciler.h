#pragma once
// The last text pass of speaker attribution: drops microphone lines that only repeat the call
// (bleed), lets a language model divide the microphone's lines between the user and other people
// in the room, and replaces generic labels by the names the opening dialogue gives. It never fails
// and never adds lines: a model error or an unusable reply keeps what the earlier passes made.
// Keeps no state between calls; concurrent calls share nothing.
#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Platform/Logger.h"

namespace murmory::ai {

// What the reconciler asks of the AI service: one direct generation with the default preset
// without the user's context, task chat, interactive, read piece by piece to its end. The AI
// service's directGenerate and its text stream answer it.
class SpeakerReconcilerModel {
 public:
  struct Request {
    std::string prompt;
    std::string context;
    std::string systemPrompt;
    bool operator==(const Request&) const = default;
  };
  class Reply {
   public:
    virtual ~Reply() = default;
    // The next piece; none at the end; the generation's error is thrown. Dropping the reply
    // before its end cancels the generation.
    virtual asio::awaitable<std::optional<std::string>> next() = 0;
  };
  virtual ~SpeakerReconcilerModel() = default;
  virtual std::unique_ptr<Reply> directGenerate(const Request& request) = 0;
};

class LLMSpeakerReconciler {
 public:
  using Segment = TranscriptionEngine::Segment;
  using Speaker = TranscriptionEngine::Speaker;

  struct MeetingContext {
    std::string title;
    std::optional<std::string> appName;
    // The user's names, full name first, then its first word and the nicknames (no repeats
    // ignoring case); empty when the user has entered no name.
    std::vector<std::string> userNames;
    std::vector<std::string> attendeeHints;
    std::set<std::string> fixedSpeakerNames;
    bool microphoneIsUser = false;
  };

  // A reply longer than this is no answer: it is not read further.
  static constexpr std::size_t maxReplyBytes = 256 * 1024;

  asio::awaitable<std::vector<Segment>> reconcile(const std::vector<Segment>& segments, const MeetingContext& context,
                                                  SpeakerReconcilerModel& model) const;

  static std::vector<Segment> filterAcousticBleed(const std::vector<Segment>& segments);
  asio::awaitable<std::vector<Segment>> reconcileTrackZeroSpeakers(const std::vector<Segment>& input,
                                                                   const MeetingContext& context,
                                                                   SpeakerReconcilerModel& model) const;

  static std::string buildEarlyDialogueSnippet(const std::vector<Segment>& segments, std::size_t maxTurns,
                                               std::size_t maxChars);
  static std::string userInstructions(const std::vector<std::string>& userNames);
  static std::map<std::string, std::string> parseNameMappingJSON(std::string_view reply);
  static std::map<std::string, std::string> filterNameMapping(const std::map<std::string, std::string>& mapping,
                                                              const std::vector<std::string>& userNames);
  // Chunk indices to speakers; every expected index gets one.
  static std::map<std::int64_t, Speaker> parseTrackZeroSeparationJSON(std::string_view reply,
                                                                      const std::vector<std::int64_t>& expectedIndices,
                                                                      const std::vector<std::string>& userNames);
  static std::string micSpeakerLabel(std::string_view label);
  static std::string label(const Speaker& speaker);

  // The system prompt and prompt of one microphone chunk (positions in the whole list).
  static SpeakerReconcilerModel::Request trackZeroRequest(const std::vector<Segment>& segments,
                                                         const std::vector<std::int64_t>& chunk,
                                                         const MeetingContext& context);
  static SpeakerReconcilerModel::Request nameRequest(std::string_view snippet, const MeetingContext& context);

 private:
  asio::awaitable<std::optional<std::string>> replyTo(const SpeakerReconcilerModel::Request& request,
                                                      SpeakerReconcilerModel& model, const char* failureLog) const;
  platform::Logger logger_{"SpeakerReconciler"};
};

}  // namespace murmory::ai
