#pragma once
// Short captions for featured key screens, written by the language model from the text read on
// each screen, one request per capture, checked strictly before they are stored. Screen text,
// captions and answers are never logged: they can hold secrets.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "Database/MediaRecords.h"
#include "Intelligence/FrameSearch/Screens/KeyDetailExtractor.h"
#include "Intelligence/RAG/GenerationTypes.h"

namespace murmory::ai {

class ScreenCaptureLabeler {
 public:
  // The text model; when it does not run on this machine, values revealed on screen are masked
  // in what it is sent.
  using Model = KeyDetailModel;

  struct Configuration {
    std::int64_t maxCaptures = 20;
    std::int64_t answerTokensPerCapture = 20;  // requests ask for this + 8
    double packingShare = 0.3;                 // of the free context, for one capture's text
    std::int64_t retriesPerCapture = 1;
    std::int64_t minimumTokensPerCapture = 12;
    std::int64_t minimumWords = 2;
    std::int64_t maximumWords = 8;
    std::int64_t maximumCharacters = 64;
    static const Configuration standard;
    bool operator==(const Configuration&) const = default;
  };

  static constexpr std::string_view instructions =
      "You write short captions for screenshots of a shared screen, the way a photo gallery would.";
  static constexpr std::string_view prompt =
      "The context is the text read from one screenshot of a shared screen in a meeting. Write a label of 3 to 7 "
      "words that names the app or page and what it shows, spelled as on screen. Good: \"Exchange admin center "
      "\u2013 Mailboxes\", \"Notepad \u2013 app IDs and PowerShell commands\", \"Azure portal \u2013 Resource "
      "providers\". Answer with the label only, on one line, with no quotes, markup or other text.";
  static constexpr std::string_view retrySuffix = " Use at most 6 words.";
  static constexpr std::string_view noText = "(no text)";

  explicit ScreenCaptureLabeler(Configuration configuration = Configuration::standard)
      : configuration_(configuration) {}
  const Configuration& configuration() const { return configuration_; }

  // Captions of the featured captures without a label, earliest first, at most `maxCaptures`:
  // capture id to caption, empty when no answer passed the check. A capture whose request failed
  // has no entry; when every request failed the last failure is thrown. Cancellation, checked
  // before each capture and recognised in failed requests, throws and gives nothing.
  asio::awaitable<std::map<std::int64_t, std::string>> labels(const std::vector<db::StoredScreenCapture>& captures,
                                                              const Model& model) const;
  std::optional<std::string> label(std::string_view reply) const;
  std::optional<std::string> validated(std::string_view caption) const;
  GenerationParameters parameters() const;

  // The screen's lines, trimmed, joined with " / ", its title first.
  static std::string text(const db::StoredScreenCapture& capture);
  // The numbered items of a text ("1. Item"), the first of each number, in line order.
  static std::vector<std::pair<int, std::string>> parse(std::string_view text);

 private:
  Configuration configuration_;
};
inline const ScreenCaptureLabeler::Configuration ScreenCaptureLabeler::Configuration::standard{};

}  // namespace murmory::ai
