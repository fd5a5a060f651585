// g++ 12 misreads asio's coroutine frame allocator pairing once a frame holds a local with a
// destructor (a false -Wmismatched-new-delete); the pairing is asio's own and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "Intelligence/LiveRecap/LiveRecapGenerator.h"

#include <algorithm>
#include <cmath>

#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;
using platform::pub;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("LiveRecap");
  return logger;
}

const std::string contextHeader = "Relevant context from the meeting transcript:\n\n";

std::string joinLabelled(const std::vector<LiveRecapLine>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i].labelled();
  return text;
}

std::string trimmed(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(set);
  return std::string(text.substr(first, last - first + 1));
}

bool hasLetterOrNumber(std::string_view text) {
  for (char32_t c : unicode::toCodePoints(text)) {
    if (unicode::isLetter(c) || unicode::isNumeric(c)) return true;
  }
  return false;
}

std::string cleaned(std::string_view text) {
  std::string s = trimmed(text, " \t");
  s.erase(0, s.find_first_not_of('#') == std::string::npos ? s.size() : s.find_first_not_of('#'));
  for (auto at = s.find("**"); at != std::string::npos; at = s.find("**")) s.erase(at, 2);
  return trimmed(s, " \t:");
}

std::optional<std::string> bulletText(const std::string& line) {
  for (const char* marker : {"- ", "* ", "\u2022 ", "\u2013 ", "\u2014 "}) {
    if (line.rfind(marker, 0) == 0) return line.substr(std::string_view(marker).size());
  }
  const auto chars = unicode::characters(line);
  std::size_t digits = 0;
  std::size_t bytes = 0;
  while (digits < chars.size() && digits < 3) {
    const auto points = unicode::toCodePoints(chars[digits]);
    if (points.empty() || !unicode::isNumeric(points[0])) break;
    bytes += chars[digits].size();
    ++digits;
  }
  if (digits < 1 || digits > 2 || chars.size() < digits + 2) return std::nullopt;
  if ((chars[digits] == "." || chars[digits] == ")") && chars[digits + 1] == " ") return line.substr(bytes + 2);
  return std::nullopt;
}

// Pieces between line breaks of any kind, empty ones dropped.
std::vector<std::string> splitLines(std::string_view reply) {
  std::vector<std::string> lines;
  std::u32string current;
  for (char32_t c : unicode::toCodePoints(reply)) {
    if (c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029) {
      if (!current.empty()) lines.push_back(unicode::fromCodePoints(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(unicode::fromCodePoints(current));
  return lines;
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The whole request's tokens as the engine counts them: no system prompt, no history, no identity.
asio::awaitable<std::int64_t> requestTokens(LLMEngine& engine, std::string prompt, std::string context) {
  std::optional<std::string> systemPrompt;
  std::vector<Message> history;
  co_return co_await engine.requestTokenCount(std::move(prompt), std::move(context), std::move(systemPrompt), std::move(history),
                                              LLMGenerationTask::summary, false);
}

asio::awaitable<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::string_view rawValue(LiveRecapGenerationOutcome::Skip skip) {
  switch (skip) {
    case LiveRecapGenerationOutcome::Skip::alreadyRunning: return "alreadyRunning";
    case LiveRecapGenerationOutcome::Skip::otherWorkRunning: return "otherWorkRunning";
    case LiveRecapGenerationOutcome::Skip::noLines: return "noLines";
    case LiveRecapGenerationOutcome::Skip::cancelled: return "cancelled";
  }
  return "";
}

namespace LiveRecapPrompt {

std::string instruction(std::int64_t windowMinutes, std::int64_t maxBullets) {
  return "Recap the last " + std::to_string(windowMinutes) +
         " minutes of this live call. Write one short headline on the first line, then 3 to " + std::to_string(maxBullets) +
         " bullet points that each start with \"- \", about what is being discussed right now, what was decided, and who "
         "will do what. \"You\" is the person recording, \"Remote\" is everyone else. Combine related lines into one point. "
         "Leave out greetings and small talk. Use only what the transcript says.";
}

GenerationParameters parameters(const LiveRecapConfiguration& configuration) {
  return GenerationParameters(configuration.summaryMaxTokens, configuration.temperature, 0.8f, {}, false);
}

asio::awaitable<std::optional<Request>> build(std::vector<LiveRecapLine> lines, std::int64_t windowMinutes,
                                              std::shared_ptr<LLMEngine> engine, LiveRecapConfiguration configuration) {
  if (lines.empty()) co_return std::nullopt;
  const auto prompt = instruction(windowMinutes, configuration.maxBullets);
  const auto params = parameters(configuration);
  // Every argument is named and moved in: no temporary with a destructor inside a co_await.
  auto allowanceParameters = params;
  const auto allowance = co_await engine->requestAllowance(std::move(allowanceParameters));
  auto basePrompt = prompt;
  std::string noContext;
  const auto base = co_await requestTokens(*engine, std::move(basePrompt), std::move(noContext));
  auto header = contextHeader;
  const auto headerTokens = co_await engine->tokenCount(std::move(header));
  const auto budget = allowance - base - headerTokens;
  if (budget < 1) co_return std::nullopt;

  std::size_t taken = 0;
  std::int64_t spent = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto text = it->labelled() + "\n";
    const auto cost = co_await engine->tokenCount(std::move(text));
    if (spent + cost > budget) break;
    spent += cost;
    ++taken;
  }
  if (taken == 0) co_return std::nullopt;
  std::vector<LiveRecapLine> kept(lines.end() - static_cast<std::ptrdiff_t>(taken), lines.end());
  auto context = joinLabelled(kept);
  for (;;) {
    auto windowParameters = params;
    const auto window = co_await engine->requestAllowance(std::move(windowParameters));
    auto wholePrompt = prompt;
    auto wholeContext = context;
    const auto whole = co_await requestTokens(*engine, std::move(wholePrompt), std::move(wholeContext));
    if (whole <= window) break;
    kept.erase(kept.begin());
    if (kept.empty()) co_return std::nullopt;
    context = joinLabelled(kept);
  }
  Request request;
  request.prompt = prompt;
  request.context = std::move(context);
  request.includedLineCount = static_cast<std::int64_t>(kept.size());
  request.droppedLineCount = static_cast<std::int64_t>(lines.size() - kept.size());
  co_return request;
}

std::optional<LiveRecapSummary> parse(std::string_view reply, std::int64_t maxBullets) {
  std::optional<std::string> headline;
  std::vector<std::string> bullets;
  for (const auto& line : splitLines(reply)) {
    const auto t = trimmed(line, " \t");
    if (!hasLetterOrNumber(t)) continue;
    if (const auto bullet = bulletText(t)) {
      auto c = cleaned(*bullet);
      if (!c.empty()) bullets.push_back(std::move(c));
      continue;
    }
    if (headline) continue;
    auto c = cleaned(t);
    for (std::string_view label : {"headline:", "title:", "summary:"}) {
      if (startsWithIgnoringAsciiCase(c, label)) c = cleaned(std::string_view(c).substr(label.size()));
    }
    if (!c.empty()) headline = std::move(c);
  }
  if (!headline) {
    if (bullets.empty()) return std::nullopt;
    headline = bullets.front();
    bullets.erase(bullets.begin());
  }
  bullets.resize(std::min<std::size_t>(bullets.size(), static_cast<std::size_t>(std::max<std::int64_t>(maxBullets, 0))));
  return LiveRecapSummary{std::move(*headline), std::move(bullets)};
}

}  // namespace LiveRecapPrompt

LiveRecapGenerator::LiveRecapGenerator(std::shared_ptr<AppleFoundationModelGenerating> backend, OtherWorkCheck isOtherWorkRunning,
                                       LiveRecapConfiguration configuration)
    : backend_(std::move(backend)),
      engine_(LLMEngine::create()),
      isOtherWorkRunning_(std::move(isOtherWorkRunning)),
      configuration_(std::move(configuration)) {}

asio::awaitable<std::optional<LiveRecapState::UnavailableReason>> LiveRecapGenerator::unavailableReason() {
  const auto availability = co_await backend_->availability();
  if (!availability.unavailableReason) co_return std::nullopt;
  co_return ai::unavailableReason(*availability.unavailableReason);
}

asio::awaitable<void> LiveRecapGenerator::reset() {
  std::lock_guard lock(mutex_);
  lastSummary_.reset();
  co_return;
}

bool LiveRecapGenerator::isGenerating() const {
  std::lock_guard lock(mutex_);
  return isRunning_;
}

std::optional<LiveRecapSummary> LiveRecapGenerator::lastSummary() const {
  std::lock_guard lock(mutex_);
  return lastSummary_;
}

asio::awaitable<LiveRecapGenerationOutcome> LiveRecapGenerator::refresh(std::vector<LiveRecapLine> lines, std::int64_t windowMinutes) {
  using Skip = LiveRecapGenerationOutcome::Skip;
  {
    std::lock_guard lock(mutex_);
    if (isRunning_) co_return LiveRecapGenerationOutcome::skipped(Skip::alreadyRunning);
    if (lines.empty()) co_return LiveRecapGenerationOutcome::skipped(Skip::noLines);
    isRunning_ = true;
  }
  struct Clear {
    LiveRecapGenerator* self;
    ~Clear() {
      std::lock_guard lock(self->mutex_);
      self->isRunning_ = false;
    }
  } clear{this};
  // A cancelled caller is answered skipped(cancelled) at the checks below, not with an exception at
  // the next wait; the caller's own setting comes back before returning.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<LiveRecapGenerationOutcome> outcome;
  std::exception_ptr error;
  try {
    outcome = co_await generate(std::move(lines), windowMinutes);
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (error) std::rethrow_exception(error);
  co_return *outcome;
}

asio::awaitable<LiveRecapGenerationOutcome> LiveRecapGenerator::generate(std::vector<LiveRecapLine> lines, std::int64_t windowMinutes) {
  using Skip = LiveRecapGenerationOutcome::Skip;
  const bool otherWork = co_await isOtherWorkRunning_();
  if (otherWork) co_return LiveRecapGenerationOutcome::skipped(Skip::otherWorkRunning);
  const bool cancelled = co_await isCancelled();
  if (cancelled) co_return LiveRecapGenerationOutcome::skipped(Skip::cancelled);
  bool configure = false;
  {
    std::lock_guard lock(mutex_);
    configure = !engineIsConfigured_;
  }
  if (configure) {
    co_await engine_->setAppleFoundationModelsBackend(backend_);
    std::lock_guard lock(mutex_);
    engineIsConfigured_ = true;
  }
  bool firstAttempt = true;
  for (;;) {
    auto request = co_await LiveRecapPrompt::build(lines, windowMinutes, engine_, configuration_);
    if (!request) {
      log().error("Live recap: no request fits the model's window");
      co_return LiveRecapGenerationOutcome::failed();
    }
    std::string reply;
    std::exception_ptr error;
    try {
      auto prompt = request->prompt;
      auto context = request->context;
      std::optional<std::string> systemPrompt;
      std::vector<Message> history;
      auto parameters = LiveRecapPrompt::parameters(configuration_);
      reply = co_await engine_->generate(std::move(prompt), std::move(context), std::move(systemPrompt), std::move(history),
                                         std::move(parameters), LLMGenerationTask::summary, LLMExecutionMode::background);
    } catch (...) {
      error = std::current_exception();
    }
    const bool cancelledMeanwhile = co_await isCancelled();
    if (cancelledMeanwhile) co_return LiveRecapGenerationOutcome::skipped(Skip::cancelled);
    if (error) {
      if (firstAttempt && LLMEngine::isContextWindowExceeded(error)) {
        const auto keep = std::max<std::int64_t>(
            1, static_cast<std::int64_t>(std::trunc(static_cast<double>(request->includedLineCount) * configuration_.contextRetryLineFraction)));
        if (static_cast<std::int64_t>(lines.size()) > keep) lines.erase(lines.begin(), lines.end() - keep);
        log().notice("Live recap: window exceeded, retrying with {} lines", keep);
        firstAttempt = false;
        continue;
      }
      std::string type = "Error";
      try {
        std::rethrow_exception(error);
      } catch (const AppleFoundationModelBackendError&) {
        type = "AppleFoundationModelBackendError";
      } catch (const platform::Error&) {
        type = "PlatformError";
      } catch (...) {
        // Not one of the kinds above: the held failure is decided on below.
      }
      log().error("Live recap: generation failed ({})", pub(type));
      co_return LiveRecapGenerationOutcome::failed();
    }
    auto summary = LiveRecapPrompt::parse(reply, configuration_.maxBullets);
    if (!summary) {
      log().error("Live recap: the reply had no headline ({} characters)", static_cast<std::int64_t>(unicode::characterCount(reply)));
      co_return LiveRecapGenerationOutcome::failed();
    }
    {
      std::lock_guard lock(mutex_);
      lastSummary_ = summary;
    }
    log().info("Live recap: {} bullets from {} lines", static_cast<std::int64_t>(summary->bullets.size()), request->includedLineCount);
    co_return LiveRecapGenerationOutcome::of(std::move(*summary));
  }
}

}  // namespace murmory::ai
