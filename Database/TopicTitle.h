#pragma once
// The one set of rules for meeting topic titles: cleaning what a model, a summary heading or the
// user's notes offer as a topic name into a short heading, and refusing candidates that are no
// name at all (prompt placeholders, filler words, spoken sentences, words copied from what was
// said). Lengths count user-perceived characters. Every function is pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::db {

class TopicTitle {
 public:
  TopicTitle() = delete;

  // The limit used wherever a title is cleaned without being given one.
  static constexpr int maximumLength = 60;

  // The cleaned title cut to at most `limit` characters (no cut when limit <= 0), or nullopt
  // when nothing usable is left (no letter or number, or a placeholder such as "Topic title").
  static std::optional<std::string> clean(std::string_view text, int limit);
  // clean(text, maximumLength), or `fallback` when that gives nothing.
  static std::string clean(std::string_view text, std::string_view fallback);
  // The cleaned title when it passes isMeaningful(_, minimumWords).
  static std::optional<std::string> meaningful(std::string_view text, int minimumWords, int limit);

  // Whether a cleaned title is an acceptable name: minimumWords to 8 words, at most 60
  // characters, at least one word that is not a filler and has a letter, and not speech.
  static bool isMeaningful(std::string_view title, int minimumWords);
  // Whether the title reads like something said rather than a heading.
  static bool isSpeech(std::string_view title);
  // Whether one of the lines said begins (after leading fillers) with the title's words; titles
  // of fewer than three words are never copied.
  static bool isCopied(std::string_view title, const std::vector<std::string>& lines);

  // A model's answer as a title: cleaned, meaningful with two words, not copied from `said`.
  static std::optional<std::string> named(const std::optional<std::string>& answer,
                                          const std::vector<std::string>& said);
  // The first bold lead-in of the user's notes that makes a title.
  static std::optional<std::string> fromNotes(const std::vector<std::string>& notes,
                                              const std::vector<std::string>& said);
  // A timeline heading "<time range> · <title>" with its title part cleaned.
  static std::string cleanHeading(std::string_view heading);
  // The clock text of a time range, such as "1:05-3:40"; the end is at least the start.
  static std::string timeRange(double start, double end);
};

}  // namespace murmory::db
