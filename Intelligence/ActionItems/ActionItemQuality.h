#pragma once
// The rules that tell a real action item from what a model tends to produce in its place: a short
// acknowledgement, one of the instruction's own examples copied back, a description of how someone
// usually works, a line full of spoken filler, or a sentence lifted from the transcript. Pure;
// tables are built once and shared read-only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/ActionItems/ActionItem.h"
#include "Intelligence/ActionItems/ActionItemParser.h"

namespace murmory::ai {

struct ActionItemQuality {
  enum class Rejection { acknowledgement, promptExample, habitual, spokenFiller, transcriptQuote };

  // A text copies the transcript only through a run of more than this many words.
  static constexpr int quoteWordLimit = 8;

  static std::optional<Rejection> rejection(const ParsedActionItem& item);
  // Adds the transcript rule when a transcript is given.
  static std::optional<Rejection> rejection(const ParsedActionItem& item, const std::optional<std::string>& transcriptText);
  static bool isAcknowledgement(std::string_view text);
  // True when nine consecutive words of the text stand as whole words in the transcript, unless the
  // text reads as a commitment or request.
  static bool copiesTranscript(std::string_view text, std::string_view transcript);
  static bool isObviouslyInvalid(const ParsedActionItem& item) { return rejection(item).has_value(); }
  static bool isPromptExample(const ParsedActionItem& item);
  // An open stored item the rules reject; done and dismissed items never are.
  static bool isHidden(const ActionItem& item);
  static std::vector<ActionItem> visible(const std::vector<ActionItem>& items);
};

std::string_view rawValue(ActionItemQuality::Rejection rejection);
std::optional<ActionItemQuality::Rejection> actionItemRejection(std::string_view text);

}  // namespace murmory::ai
