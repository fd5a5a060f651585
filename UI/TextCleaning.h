#pragma once
// Cleaning of model answers before they are stored: titles and action items, and the model
// artefacts (reasoning blocks, special tokens, a trailing end-of-turn marker) that older answers
// may still carry. Pure functions; thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace murmory::ui {

struct TextCleaning {
  // The title in a model answer (first line, without "Title:", quotes, emphasis, a final full stop
  // or control, direction and private-use characters), or none when nothing is left.
  static std::optional<std::string> cleanTitleResponse(std::string_view answer);
  // The action items of a model answer without model artefacts, or none when the answer holds none
  // (empty, or a "no action items" reply).
  static std::optional<std::string> cleanActionItemsResponse(std::string_view answer);

  // True when the text carries a model artefact: a <think> block, a special token ("<|...|>",
  // "[INST]", "</s>", "<end_of_turn>") or an end-of-turn marker at its very end. Prose that merely
  // mentions "processing" or "the end of turn" carries none.
  static bool hasModelArtefact(std::string_view text);
  // Removes those artefacts, turns CR LF and lone CR into LF and trims the ends.
  static std::string stripModelArtefacts(std::string_view text);
};

}  // namespace murmory::ui
