#pragma once
// The live recap's summary: a headline and a few bullets over the newest lines of the window,
// written by the on-device model through a private generation engine. LiveRecapPrompt holds the
// instruction, the fitting of lines into the model's window and the reading of the reply;
// LiveRecapGenerator runs one generation at a time and retries once with fewer lines when the
// model's window overflows. Only the on-device backend ever sees transcript lines.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/LiveRecap/LiveRecapBuffer.h"
#include "Intelligence/LiveRecap/LiveRecapConfiguration.h"
#include "Intelligence/LiveRecap/LiveRecapPolicy.h"
#include "Intelligence/RAG/AppleFoundationModelGenerating.h"
#include "Intelligence/RAG/GenerationTypes.h"

namespace murmory::ai {

class LLMEngine;

struct LiveRecapSummary {
  std::string headline;
  std::vector<std::string> bullets;
  bool operator==(const LiveRecapSummary&) const = default;
};

namespace LiveRecapPrompt {

struct Request {
  std::string prompt;   // the instruction
  std::string context;  // the lines that fit, labelled, oldest first
  std::int64_t includedLineCount = 0;
  std::int64_t droppedLineCount = 0;
  bool operator==(const Request&) const = default;
};

std::string instruction(std::int64_t windowMinutes, std::int64_t maxBullets);
GenerationParameters parameters(const LiveRecapConfiguration& configuration);
// The newest lines that fit the engine's window; none when not even the newest one fits.
asio::awaitable<std::optional<Request>> build(std::vector<LiveRecapLine> lines, std::int64_t windowMinutes,
                                              std::shared_ptr<LLMEngine> engine, LiveRecapConfiguration configuration);
// None when the reply holds neither a headline nor a bullet.
std::optional<LiveRecapSummary> parse(std::string_view reply, std::int64_t maxBullets);

}  // namespace LiveRecapPrompt

struct LiveRecapGenerationOutcome {
  enum class Kind { summary, skipped, failed };
  enum class Skip { alreadyRunning, otherWorkRunning, noLines, cancelled };
  Kind kind = Kind::failed;
  std::optional<LiveRecapSummary> summary;
  std::optional<Skip> skip;

  static LiveRecapGenerationOutcome of(LiveRecapSummary s) { return {Kind::summary, std::move(s), std::nullopt}; }
  static LiveRecapGenerationOutcome skipped(Skip why) { return {Kind::skipped, std::nullopt, why}; }
  static LiveRecapGenerationOutcome failed() { return {Kind::failed, std::nullopt, std::nullopt}; }
  bool operator==(const LiveRecapGenerationOutcome&) const = default;
};

std::string_view rawValue(LiveRecapGenerationOutcome::Skip skip);

class LiveRecapGenerating {
 public:
  virtual ~LiveRecapGenerating() = default;
  virtual asio::awaitable<std::optional<LiveRecapState::UnavailableReason>> unavailableReason() = 0;
  virtual asio::awaitable<LiveRecapGenerationOutcome> refresh(std::vector<LiveRecapLine> lines, std::int64_t windowMinutes) = 0;
  virtual asio::awaitable<void> reset() = 0;
};

// Safe to call from any executor; a refresh while one runs answers skipped(alreadyRunning) at once.
class LiveRecapGenerator final : public LiveRecapGenerating {
 public:
  using OtherWorkCheck = std::function<asio::awaitable<bool>()>;
  LiveRecapGenerator(std::shared_ptr<AppleFoundationModelGenerating> backend, OtherWorkCheck isOtherWorkRunning,
                     LiveRecapConfiguration configuration);

  asio::awaitable<std::optional<LiveRecapState::UnavailableReason>> unavailableReason() override;
  asio::awaitable<LiveRecapGenerationOutcome> refresh(std::vector<LiveRecapLine> lines, std::int64_t windowMinutes) override;
  asio::awaitable<void> reset() override;

  bool isGenerating() const;
  std::optional<LiveRecapSummary> lastSummary() const;

 private:
  asio::awaitable<LiveRecapGenerationOutcome> generate(std::vector<LiveRecapLine> lines, std::int64_t windowMinutes);

  std::shared_ptr<AppleFoundationModelGenerating> backend_;
  std::shared_ptr<LLMEngine> engine_;
  OtherWorkCheck isOtherWorkRunning_;
  LiveRecapConfiguration configuration_;
  mutable std::mutex mutex_;  // guards the three below; never held across a wait
  bool engineIsConfigured_ = false;
  bool isRunning_ = false;
  std::optional<LiveRecapSummary> lastSummary_;
};

}  // namespace murmory::ai
