#pragma once
// How a question's period shaped retrieval, and the lines that tell the model so; and the tidying of
// the question, less its date phrase, into the text retrieval searches with. Pure values and
// functions; safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Intelligence/RAG/ChatDateRange.h"

namespace murmory::ai {

struct ChatPeriodPlan {
  // The question names a period that holds `recordingCount` recordings.
  struct Within {
    ChatDateRange range;
    long long recordingCount = 0;
    bool operator==(const Within&) const = default;
  };
  // The question names a period that holds no recording.
  struct Empty {
    ChatDateRange range;
    bool operator==(const Empty&) const = default;
  };
  // The question names no period.
  struct None {
    bool operator==(const None&) const = default;
  };
  std::variant<Within, Empty, None> value = None{};
  bool operator==(const ChatPeriodPlan&) const = default;

  // The period's line, with the coverage line when only some of its recordings are read (`read` of
  // them); the no-recordings line; or nothing.
  std::vector<std::string> contextLines(long long read, const platform::Calendar& calendar) const;
};

namespace ChatRetrievalQuery {

// White space normalised: runs of it (line breaks included) become one space, the ends are trimmed,
// and no space is left before ? . ! , ; or :.
std::string tidied(std::string_view text);
// Whether some word of the text (lower-cased, a possessive 's or ’s cut off) has two or more
// characters and is no stop word.
bool hasContent(std::string_view text);
// The question unchanged without a match; with one, the question less its phrase, tidied, unless
// that leaves no content word.
std::string retrievalQuery(std::string_view question, const std::optional<ChatDateRange::Match>& match);

// The lower-cased words: runs of letters, numbers, ' and ’, each without a final 's or ’s.
std::vector<std::string> words(std::string_view text);

}  // namespace ChatRetrievalQuery

}  // namespace murmory::ai
