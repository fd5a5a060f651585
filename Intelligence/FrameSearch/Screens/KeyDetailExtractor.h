#pragma once
// The model-assisted half of key details: candidates are offered to a text model in numbered
// requests that fit its context, its answers are read, checked and resolved to candidates, and
// the rules choose what no answer covered. Values, names, answers and recognised text can hold
// secrets: nothing here writes them to a logger.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "Database/MediaRecords.h"
#include "Intelligence/FrameSearch/Screens/KeyDetail.h"
#include "Intelligence/FrameSearch/Screens/KeyDetailCandidates.h"
#include "Intelligence/FrameSearch/Screens/KeyDetailConfiguration.h"
#include "Intelligence/RAG/GenerationTypes.h"
#include "Intelligence/RAG/HostedModelMask.h"

namespace murmory::ai {

// The text model as three callables over the current engine (the AI service builds them).
struct KeyDetailModel {
  std::function<asio::awaitable<std::int64_t>(const std::string& text)> countTokens;
  std::function<asio::awaitable<std::int64_t>(const std::string& prompt, const std::string& systemPrompt,
                                              const GenerationParameters& parameters)>
      capacity;
  std::function<asio::awaitable<std::string>(const std::string& prompt, const std::string& context,
                                             const std::string& systemPrompt, const GenerationParameters& parameters)>
      generate;
  // True only when the engine answers on this machine. Otherwise credential and secret values are
  // masked in every request (kind and number kept, so the model still picks among them).
  bool runsOnDevice = false;
};


struct KeyDetailExtractor {
  using Model = KeyDetailModel;

  struct Meeting {
    std::string title;
    std::string summary;  // one-paragraph overview (overview(fromSummary))
    // The first block of lines of a summary in lightweight markup, one line.
    static std::string overview(std::string_view summary);
  };

  struct Pick {
    KeyDetailCategory category = KeyDetailCategory::other;
    std::string name;
    std::string why;
    std::string value;
    KeyDetailKind kind = KeyDetailKind::added;
    KeyDetailCandidates::Source source;
    bool aiNamed = false;
    double score = 0;
    bool needsCheck = false;
    bool operator==(const Pick&) const = default;
  };

  struct Item {
    int number = 0;
    std::optional<KeyDetailCategory> category;
    std::optional<std::string> name;
    std::string why;
    std::string rawName;
    bool operator==(const Item&) const = default;
  };

  struct Addition {
    std::optional<KeyDetailCategory> category;
    std::optional<std::string> name;
    std::string text;
    bool operator==(const Addition&) const = default;
  };

  struct Parsed {
    std::vector<Item> items;
    std::vector<Addition> additions;
    bool operator==(const Parsed&) const = default;
  };

  struct Result {
    std::vector<Pick> picks;
    bool complete = false;  // every candidate was offered in a request that was answered
  };

  static constexpr std::string_view systemPrompt =
      "You help someone keep the details from a meeting's shared screens that they will need to copy later.";
  static const std::string& prompt();
  // What a credential or secret value reads as in a request to a model off this machine.
  static constexpr std::string_view maskedValue = HostedModelMask::maskedValue;

  KeyDetailConfiguration configuration;

  // ---- requests ----
  GenerationParameters parameters(std::int64_t candidateCount) const;
  // Never fails; none when the model had no room or answered no request.
  asio::awaitable<std::optional<Result>> picks(const std::vector<KeyDetailCandidates::Candidate>& candidates,
                                               const std::vector<KeyDetailCandidates::Source>& sources,
                                               const Meeting& meeting, const Model& model) const;
  // The candidates as a model off this machine may see them.
  static std::vector<KeyDetailCandidates::Candidate> masked(const std::vector<KeyDetailCandidates::Candidate>& candidates);

  // ---- prompt lines ----
  static asio::awaitable<std::string> meetingContext(const Meeting& meeting, std::int64_t budget, const Model& model);
  static asio::awaitable<std::string> line(int number, const KeyDetailCandidates::Candidate& candidate,
                                           const std::vector<KeyDetailCandidates::Source>& sources,
                                           std::int64_t budget, const Model& model);
  static std::string clock(std::int64_t milliseconds);

  // ---- answers ----
  std::optional<Parsed> parse(std::string_view answer) const;
  std::optional<std::string> validatedName(std::string_view name) const;
  std::string validatedWhy(std::string_view why) const;
  std::optional<std::pair<std::string, KeyDetailCandidates::Source>> verified(
      std::string_view text, const std::vector<KeyDetailCandidates::Source>& sources) const;
  std::vector<Pick> fallbackPicks(const std::vector<KeyDetailCandidates::Candidate>& candidates,
                                  const std::vector<KeyDetailCandidates::Source>& sources) const;
  std::vector<Pick> capped(const std::vector<Pick>& picks) const;

  static std::vector<std::string> fields(std::string_view text);
  static int resolvedIndex(const Item& item, const std::vector<int>& among,
                           const std::vector<KeyDetailCandidates::Candidate>& candidates);
  static bool isRelated(std::string_view name, const KeyDetailCandidates::Candidate& candidate,
                        std::string_view sourceTitle);
  static bool repeatsValue(std::string_view name, const KeyDetailCandidates::Candidate& candidate);
  static std::string plainName(const KeyDetailCandidates::Candidate& candidate);
  static std::vector<std::string> contentWords(std::string_view text);  // sorted, unique stems
  static std::vector<std::string> kindWords(KeyDetailKind kind);
  static std::vector<std::string> foldedCharacters(std::string_view text);
  static std::vector<Pick> annotated(const std::vector<Pick>& picks,
                                     const std::vector<KeyDetailCandidates::Candidate>& candidates);
  static std::vector<db::KeyDetailRecord> records(const std::vector<Pick>& picks);

 private:
  asio::awaitable<std::optional<Result>> offer(const std::vector<KeyDetailCandidates::Candidate>& candidates,
                                               const std::vector<KeyDetailCandidates::Source>& sources,
                                               const Meeting& meeting, const Model& model) const;
};

}  // namespace murmory::ai
