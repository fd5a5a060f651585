#include "App/Processing/AIContentCoordinator.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <tuple>

#include "Platform/Error.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"
#include "UI/AutoGenerationPlan.h"
#include "UI/ProcessingNotifications.h"
#include "UI/TextCleaning.h"
#include "Platform/IcuRegex.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using platform::pub;
using ui::ProcessingType;

namespace {

constexpr std::string_view kNoMeaningfulContent = "[No meaningful audio content]";
constexpr std::string_view kNoSummary = "[No summary generated]";

const platform::IcuRegex& captureName() {
  static const platform::IcuRegex p(R"(_\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}Z$)");
  return p;
}
const platform::IcuRegex& timestampPattern() {
  static const platform::IcuRegex p(R"(\[\d+:\d+\])");
  return p;
}
const platform::IcuRegex& genericSpeaker() {
  static const platform::IcuRegex p(R"((Unknown|Speaker\s*\d*|You):)");
  return p;
}

constexpr std::array<std::string_view, 12> kNonSpeechTags = {
    "[INAUDIBLE]", "[inaudible]", "[SILENCE]",     "[silence]",     "[NOISE]",            "[noise]",
    "[MUSIC]",     "[music]",     "[BLANK_AUDIO]", "[blank_audio]", "[BACKGROUND_NOISE]", "[background_noise]"};

constexpr std::array<std::string_view, 9> kGenericAnswers = {
    "meeting summary", "summary", "meeting", "title", "untitled", "no title", "n/a", "none", "meeting title"};
constexpr std::array<std::string_view, 3> kGenericTitles = {"meeting summary", "summary", "meeting"};

bool isRealSummary(const std::optional<std::string>& summary) {
  return summary && !summary->empty() && summary->rfind("[No", 0) != 0;
}

std::string removeAll(std::string text, std::string_view needle) {
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) text.erase(at, needle.size());
  return text;
}

// Words as ICU's word breaks find them: a transcript in a script written without spaces still has
// words.
std::size_t wordCount(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return 0;
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  words->setText(unicode);
  std::size_t count = 0;
  for (auto end = words->next(); end != icu::BreakIterator::DONE; end = words->next()) {
    if (words->getRuleStatus() != UBRK_WORD_NONE) ++count;
  }
  return count;
}

// How much text there is, for the "too short to be speech" check: a character of a script written
// wide (Chinese, Japanese, Korean) holds about a word, so it counts as two; 19 such characters are a
// whole sentence, 19 Latin letters a few words.
std::size_t textLength(std::string_view text) {
  std::size_t length = 0;
  for (const std::string& character : platform::unicode::characters(text)) {
    const auto points = platform::unicode::toCodePoints(character);
    if (points.empty()) continue;
    const auto width = u_getIntPropertyValue(static_cast<UChar32>(points.front()), UCHAR_EAST_ASIAN_WIDTH);
    length += (width == U_EA_WIDE || width == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return length;
}

using platform::describe;

using platform::isCancellation;

}  // namespace

AIContentCoordinator::AIContentCoordinator(Dependencies dependencies) : d_(std::move(dependencies)) {}

// MARK: Settings and checks

bool AIContentCoordinator::autoGenerateSummary() const { return d_.defaults->boolean("autoGenerateSummary", true); }
bool AIContentCoordinator::autoGenerateActionItems() const {
  return d_.defaults->boolean("autoGenerateActionItems", false);
}

bool AIContentCoordinator::isCaptureNamed(std::string_view title) { return captureName().search(title); }

bool AIContentCoordinator::titleNeedsReplacing(std::string_view title) {
  if (isCaptureNamed(title)) return true;
  auto lower = platform::unicode::lowercased(title);
  for (auto generic : kGenericTitles) {
    if (lower == generic) return true;
  }
  return lower.find("end_of_turn") != std::string::npos || lower.find("end of turn") != std::string::npos ||
         title.find('<') != std::string_view::npos || title.find("|>") != std::string_view::npos;
}

bool AIContentCoordinator::hasMeaningfulContent(std::string_view text) {
  std::string cleaned = platform::unicode::trim(text);
  if (cleaned.empty()) return false;
  cleaned = timestampPattern().replaceAll(cleaned, "");
  cleaned = genericSpeaker().replaceAll(cleaned, "");
  cleaned = platform::unicode::trim(cleaned);
  for (auto tag : kNonSpeechTags) cleaned = removeAll(std::move(cleaned), tag);
  cleaned = platform::unicode::trim(cleaned);
  if (textLength(cleaned) <= 19) return false;
  return wordCount(cleaned) > 2;
}

std::optional<std::string> AIContentCoordinator::cleanStoredAIText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto cleaned = ui::TextCleaning::stripModelArtefacts(*text);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// MARK: Storing

void AIContentCoordinator::storeActionItems(std::int64_t recordingId, const std::optional<std::string>& cleaned,
                                            std::optional<std::int64_t> madeFrom) {
  std::string text = cleaned.value_or("");
  if (text.empty()) {
    // An answer without items never wipes items already stored (an earlier run, or the user's).
    auto stored = d_.database->getRecording(recordingId).actionItems;
    if (stored && !stored->empty()) {
      logger_.info("No action items in the answer for recording {} - kept the stored ones", pub(recordingId));
      return;
    }
  }
  if (madeFrom) {
    d_.database->saveActionItems(recordingId, text, *madeFrom);
  } else {
    d_.database->saveActionItems(recordingId, text);
  }
  try {
    d_.actionItems->reconcile(recordingId, text);
  } catch (const std::exception& e) {
    logger_.error("Action item rows not updated for recording {}: {}", pub(recordingId), platform::failure(e));
  }
  indexSummaryIgnoringErrors(recordingId);
}

bool AIContentCoordinator::saveSummaryKeepingContent(std::int64_t recordingId, const std::string& summary,
                                                     const std::optional<std::string>& templateId,
                                                     std::optional<std::int64_t> madeFrom) {
  if (!isRealSummary(summary) && isRealSummary(d_.database->getRecording(recordingId).summary)) {
    logger_.info("No summary generated for recording {} - kept the stored summary", pub(recordingId));
    return false;
  }
  if (madeFrom) {
    d_.database->saveSummary(recordingId, summary, templateId, *madeFrom);
  } else {
    d_.database->saveSummary(recordingId, summary, templateId);
  }
  return true;
}

void AIContentCoordinator::indexSummaryIgnoringErrors(std::int64_t recordingId) {
  try {
    d_.aiService->indexRecordingSummary(recordingId);
  } catch (...) {
    // The summary is stored; the chat finds it by its words until the next index.
    logger_.error("The summary of recording {} was not indexed: {}", pub(recordingId),
                  platform::failure(std::current_exception()));
  }
}

// MARK: Waiting for the model

asio::awaitable<void> AIContentCoordinator::waitUntilModelIsReady(std::function<void()> onPreparing,
                                                                  std::stop_token stop) {
  auto deadline = std::chrono::steady_clock::now() + d_.configuration.modelWaitLimit;
  auto ai = d_.aiService;
  bool announced = false, prepared = false;
  for (;;) {
    if (stop.stop_requested()) platform::throwCancelled();
    auto read = [ai] { return ai->generationReadiness(); };
    auto readiness = co_await platform::offload(std::move(read));
    if (readiness.state == AIServicing::Readiness::ready) co_return;
    if (readiness.state == AIServicing::Readiness::unavailable) {
      throw AIContentError(AIContentErrorCode::modelUnavailable, readiness.reason.empty() ? "AI model unavailable"
                                                                                          : readiness.reason);
    }
    if (!announced) {
      announced = true;
      onPreparing();
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      throw AIContentError(AIContentErrorCode::modelNotReady, "the AI model did not become ready in time");
    }
    if (!prepared) {
      prepared = true;
      // A preparation that never returns must not hold the queue: it is abandoned at the deadline.
      auto prepare = [ai](std::stop_token) { ai->ensureReadyForInference(); };
      try {
        co_await platform::offloadWithDeadline(left, std::move(prepare));
      } catch (const platform::ConcurrencyError& e) {
        if (e.code() == platform::ConcurrencyErrorCode::timedOut) {
          throw AIContentError(AIContentErrorCode::modelNotReady, "the AI model did not become ready in time");
        }
        throw;
      }
      continue;
    }
    co_await platform::sleepFor(std::min<std::chrono::steady_clock::duration>(d_.configuration.modelPollInterval, left));
  }
}

asio::awaitable<bool> AIContentCoordinator::waitForAIServiceReady(long maxWaits, std::string label,
                                                                  std::optional<std::int64_t> recordingId) {
  std::string suffix = recordingId ? " for recording " + std::to_string(*recordingId) : "";
  logger_.debug("[{}] Waiting for AI service to be ready{}...", pub(label), pub(suffix));
  // These capture only `this`: they are copied into several co_awaits.
  auto prepare = [this] { d_.aiService->ensureReadyForInference(); };
  try {
    co_await platform::offload(prepare);
  } catch (const std::exception& e) {
    logger_.error("AI service initialization failed{}: {}", pub(suffix), platform::failure(e));
    logger_.debug("[{}] AI service initialization failed{}: {}", pub(label), pub(suffix), platform::failure(e));
  }
  auto fallback = [this] { return d_.aiService->fallbackDownloadRequired(); };
  auto ready = [this] { return d_.aiService->isReady(); };
  const bool fallbackFirst = co_await platform::offload(fallback);
  if (fallbackFirst) {
    logger_.debug("[{}] AI fallback download required{}, skipping", pub(label), pub(suffix));
    co_return false;
  }
  for (long waited = 0;;) {
    const bool isReady = co_await platform::offload(ready);
    if (isReady) {
      logger_.debug("[{}] AI service ready{}", pub(label), pub(suffix));
      co_return true;
    }
    if (waited >= maxWaits) {
      logger_.debug("[{}] AI service not ready after {}s{}, skipping", pub(label), pub(waited), pub(suffix));
      co_return false;
    }
    const bool fallbackNow = co_await platform::offload(fallback);
    if (fallbackNow) {
      logger_.debug("[{}] AI fallback download required{}, skipping", pub(label), pub(suffix));
      co_return false;
    }
    // A cancelled wait ends here: the run it waits for was called off.
    co_await platform::sleepFor(d_.configuration.aiServicePollInterval);
    ++waited;
    if (waited % 30 == 0) logger_.debug("[{}] Still waiting for AI service{}... ({}s)", pub(label), pub(suffix), pub(waited));
  }
}

asio::awaitable<void> AIContentCoordinator::waitForSlides(std::int64_t recordingId) {
  if (!d_.slides) co_return;
  auto slides = d_.slides;
  auto wait = [slides, recordingId](std::stop_token stop) { slides->waitForSlideExtraction(recordingId, stop); };
  try {
    co_await platform::offloadWithDeadline(d_.configuration.slideExtractionWaitLimit, std::move(wait));
  } catch (const std::exception&) {
    logger_.error("Slide extraction of recording {} did not finish in time - summarizing without waiting",
                  pub(recordingId));
  }
}

// MARK: Automatic generation

asio::awaitable<bool> AIContentCoordinator::autoGenerateAIContent(std::int64_t recordingId, std::stop_token stop) {
  if (!d_.defaults->boolean("aiEnabled", true)) co_return false;
  if (!autoGenerateSummary() && !autoGenerateActionItems()) co_return false;
  auto inProgress = d_.tracker->inProgressTypes(recordingId);
  auto plan = ui::AutoGenerationPlan::types(autoGenerateSummary(), autoGenerateActionItems(), inProgress);
  if (plan.empty()) {
    logger_.info("Skipping auto-generation for recording {} - already in progress", pub(recordingId));
    co_return false;
  }
  ui::ProcessingAnnouncer announcer(recordingId, plan, *d_.center);

  std::exception_ptr waitError;
  try {
    std::function<void()> onPreparing = [&announcer] { announcer.waitingForModel(); };
    if (d_.waitForModel) {
      co_await d_.waitForModel(onPreparing, stop);
    } else {
      co_await waitUntilModelIsReady(onPreparing, stop);
    }
  } catch (...) {
    waitError = std::current_exception();
  }
  if (waitError) {
    if (!isCancellation(waitError)) {
      auto description = describe(waitError);
      logger_.error("Skipping auto-generation for recording {} - AI service not ready: {}", pub(recordingId),
                    platform::failure(waitError));
      announcer.finish(description);
    }
    announcer.finish(std::nullopt);
    co_return false;
  }
  if (announcer.hasAnnouncedWaiting()) announcer.running();

  auto database = d_.database;
  auto readTranscript = [database, recordingId] { return database->getTranscript(recordingId); };
  std::optional<db::DatabaseManager::Transcript> transcript;
  try {
    transcript = co_await platform::offload(std::move(readTranscript));
  } catch (...) {
    platform::rethrowIfCancellation(std::current_exception());
    logger_.error("The transcript of recording {} is unreadable: {}", pub(recordingId),
                  platform::failure(std::current_exception()));
  }
  if (!transcript) {
    logger_.error("Skipping auto-generation for recording {} - no transcript found", pub(recordingId));
    announcer.finish(std::nullopt);
    co_return false;
  }

  bool wantsSummary = plan.contains(ProcessingType::summary);
  bool wantsActionItems = plan.contains(ProcessingType::actionItems);
  if (!hasMeaningfulContent(transcript->fullText)) {
    logger_.error("Skipping auto-generation for recording {} - transcript has no meaningful content", pub(recordingId));
    auto placeholders = [this, recordingId, wantsSummary, wantsActionItems] {
      if (wantsSummary) {
        try {
          saveSummaryKeepingContent(recordingId, std::string(kNoMeaningfulContent), std::nullopt);
        } catch (...) {
          logger_.error("The empty summary of recording {} was not stored: {}", pub(recordingId),
                        platform::failure(std::current_exception()));
        }
      }
      if (wantsActionItems) {
        try {
          storeActionItems(recordingId, std::nullopt);
        } catch (...) {
          logger_.error("The empty action items of recording {} were not stored: {}", pub(recordingId),
                        platform::failure(std::current_exception()));
        }
      }
    };
    co_await platform::offload(std::move(placeholders));
    announcer.finish(std::nullopt);
    co_return true;
  }

  // A run cut short (a quit, a kill) after storing a part comes back with the queue: the parts already
  // made from this very transcript are not made again. A new transcript has a new id and gets all.
  const std::int64_t transcriptId = transcript->id;
  // A placeholder ("[No summary generated]") is no summary made: the run that stored it may have
  // been cut short, and this one tries again.
  auto readMade = [database, recordingId] {
    return std::pair(database->generatedFrom(recordingId), isRealSummary(database->getRecording(recordingId).summary));
  };
  db::DatabaseManager::GeneratedFrom made;
  bool storedSummaryIsReal = false;
  try {
    std::tie(made, storedSummaryIsReal) = co_await platform::offload(std::move(readMade));
  } catch (...) {
    platform::rethrowIfCancellation(std::current_exception());
    logger_.error("What recording {} was generated from is unreadable - generating all of it: {}", pub(recordingId),
                  platform::failure(std::current_exception()));
  }
  const bool summaryMade = wantsSummary && made.summary == transcriptId && storedSummaryIsReal;
  const bool actionItemsMade = wantsActionItems && made.actionItems == transcriptId;
  if (summaryMade) {
    wantsSummary = false;
    logger_.info("Recording {} already has its summary from this transcript - not generated again", pub(recordingId));
    announcer.finish(ProcessingType::summary, std::nullopt);
    // The run that stored it may have ended before indexing it.
    auto index = [this, recordingId] { indexSummaryIgnoringErrors(recordingId); };
    co_await platform::offload(std::move(index));
    co_await generateTitleIfStillCaptureNamed(recordingId, stop);
  }
  if (actionItemsMade) {
    wantsActionItems = false;
    logger_.info("Recording {} already has its action items from this transcript - not generated again",
                 pub(recordingId));
    announcer.finish(ProcessingType::actionItems, std::nullopt);
  }

  if (wantsSummary) co_await waitForSlides(recordingId);

  if (ui::AutoGenerationPlan::runsCombined(plan) && wantsSummary && wantsActionItems) {
    const bool combined = co_await generateCombined(recordingId, transcriptId, announcer, stop);
    if (combined) {
      co_await generateTitleIfStillCaptureNamed(recordingId, stop);
      announcer.finish(std::nullopt);
      co_return true;
    }
  }
  if (wantsSummary) {
    co_await generateSummary(recordingId, transcriptId, stop);
    announcer.finish(ProcessingType::summary, std::nullopt);
    co_await generateTitleIfStillCaptureNamed(recordingId, stop);
  }
  if (wantsActionItems) {
    co_await generateActionItemsContent(recordingId, transcriptId, stop);
    announcer.finish(ProcessingType::actionItems, std::nullopt);
  }
  announcer.finish(std::nullopt);
  co_return true;
}

asio::awaitable<bool> AIContentCoordinator::generateCombined(std::int64_t recordingId, std::int64_t transcriptId,
                                                            ui::ProcessingAnnouncer& announcer, std::stop_token stop) {
  logger_.info("Auto-generating summary and action items together for recording {}", pub(recordingId));
  auto run = [this, recordingId, transcriptId, &announcer, stop]() -> ui::CombinedMeetingRun::Outcome {
    auto templateId = d_.generation->summaryTemplateId(recordingId);
    ui::CombinedMeetingRun::Operations ops;
    ops.generate = [&](const ui::CombinedMeetingRun::ActionItemsCallback& onItems) {
      return d_.generation->generateMeetingContent(recordingId, true, true, templateId, ui::ExecutionMode::background,
                                                   stop, onItems);
    };
    ops.storeActionItems = [&](const std::optional<std::string>& text) {
      if (!text) {
        storeActionItems(recordingId, std::nullopt, transcriptId);
      } else {
        storeActionItems(recordingId, d_.generation->finalActionItems(*text, recordingId), transcriptId);
      }
    };
    bool stored = false;
    ops.saveSummary = [&](const std::string& summary) {
      stored = saveSummaryKeepingContent(recordingId, summary, templateId, transcriptId);
    };
    ops.summarySaved = [&](bool saved) {
      if (saved && stored) {
        ui::postContentUpdated(*d_.center, recordingId, "summary");
        indexSummaryIgnoringErrors(recordingId);
      } else if (!saved) {
        logger_.info("No summary generated for recording {} - marked as processed", pub(recordingId));
      }
    };
    return ui::CombinedMeetingRun::run(true, true, announcer, ops);
  };
  try {
    auto outcome = co_await platform::offload(std::move(run));
    co_return outcome != ui::CombinedMeetingRun::Outcome::notHandled;
  } catch (const std::exception& e) {
    // The combined run could not finish: what it stored stays, the separate runs do the rest.
    logger_.error("Combined generation failed for recording {}: {}", pub(recordingId), platform::failure(e));
  }
  co_return false;
}

asio::awaitable<void> AIContentCoordinator::generateSummary(std::int64_t recordingId, std::int64_t transcriptId,
                                                            std::stop_token stop) {
  logger_.info("Auto-generating summary for recording {}", pub(recordingId));
  ui::postProcessingStarted(*d_.center, recordingId, ProcessingType::summary, false);
  // An empty answer is often a passing failure of the model: it is asked once more before a
  // placeholder is stored.
  auto work = [this, recordingId, transcriptId, stop]() -> std::pair<std::string, bool> {
    auto templateId = d_.generation->summaryTemplateId(recordingId);
    std::string text;
    for (int attempt = 0; attempt < 2 && text.empty(); ++attempt) {
      text.clear();
      d_.generation->generateSummary(recordingId, templateId, ui::ExecutionMode::background, stop,
                                     [&](std::string_view piece) { text.append(piece); });
    }
    bool generated = !text.empty();
    // Stopped (a quit), the run comes back with the queue: nothing is stored for it.
    if (!generated && stop.stop_requested()) return {text, false};
    bool stored =
        saveSummaryKeepingContent(recordingId, generated ? text : std::string(kNoSummary), templateId, transcriptId);
    return {text, generated && stored};
  };
  try {
    auto [text, generated] = co_await platform::offload(std::move(work));
    ui::postProcessingCompleted(*d_.center, recordingId, ProcessingType::summary, std::nullopt);
    if (generated) {
      logger_.info("Auto-generated summary for recording {}", pub(recordingId));
      ui::postContentUpdated(*d_.center, recordingId, "summary");
      auto index = [this, recordingId] { indexSummaryIgnoringErrors(recordingId); };
      co_await platform::offload(std::move(index));
    } else if (text.empty()) {
      logger_.info("No summary generated for recording {} - marked as processed", pub(recordingId));
    }
  } catch (const std::exception& e) {
    ui::postProcessingCompleted(*d_.center, recordingId, ProcessingType::summary, std::nullopt);
    logger_.error("Summary generation failed for recording {}: {}", pub(recordingId), platform::failure(e));
  }
}

asio::awaitable<void> AIContentCoordinator::generateActionItemsContent(std::int64_t recordingId,
                                                                       std::int64_t transcriptId, std::stop_token stop) {
  logger_.info("Auto-generating action items for recording {}", pub(recordingId));
  ui::postProcessingStarted(*d_.center, recordingId, ProcessingType::actionItems, false);
  auto generate = [this, recordingId, stop] {
    std::string text;
    d_.generation->generateActionItems(recordingId, ui::ExecutionMode::background, stop,
                                       [&](std::string_view piece) { text.append(piece); });
    return text;
  };
  try {
    auto text = co_await platform::offload(std::move(generate));
    ui::postProcessingCompleted(*d_.center, recordingId, ProcessingType::actionItems, std::nullopt);
    auto store = [this, recordingId, transcriptId, &text] {
      auto cleaned = d_.generation->finalActionItems(text, recordingId);
      storeActionItems(recordingId, cleaned, transcriptId);
      return cleaned.has_value();
    };
    const bool stored = co_await platform::offload(std::move(store));
    if (stored) {
      logger_.info("Auto-generated internal action items for recording {}", pub(recordingId));
    } else {
      logger_.info("No valid action items found for recording {} - stored internal empty state", pub(recordingId));
    }
  } catch (const std::exception& e) {
    ui::postProcessingCompleted(*d_.center, recordingId, ProcessingType::actionItems, std::nullopt);
    logger_.error("Action items generation failed for recording {}: {}", pub(recordingId), platform::failure(e));
  }
}

// MARK: Titles

bool AIContentCoordinator::beginTitle(std::int64_t recordingId) {
  std::lock_guard lock(titlesMutex_);
  return titlesInFlight_.insert(recordingId).second;
}

void AIContentCoordinator::endTitle(std::int64_t recordingId) {
  std::lock_guard lock(titlesMutex_);
  titlesInFlight_.erase(recordingId);
}

asio::awaitable<void> AIContentCoordinator::generateTitleIfStillCaptureNamed(std::int64_t recordingId,
                                                                             std::stop_token stop) {
  auto database = d_.database;
  auto read = [database, recordingId] { return database->getRecording(recordingId).title; };
  std::string title;
  try {
    title = co_await platform::offload(std::move(read));
  } catch (const std::exception&) {
    co_return;
  }
  if (isCaptureNamed(title)) co_await generateTitle(recordingId, stop);
}

asio::awaitable<void> AIContentCoordinator::generateTitle(std::int64_t recordingId, std::stop_token stop) {
  if (!beginTitle(recordingId)) {
    logger_.info("[TitleGen] A title is already being generated for recording {}", pub(recordingId));
    co_return;
  }
  struct Release {
    AIContentCoordinator* self;
    std::int64_t id;
    ~Release() { self->endTitle(id); }
  } release{this, recordingId};

  logger_.info("[TitleGen] Starting for recording {}", pub(recordingId));
  logger_.info("Generating title for recording {}...", pub(recordingId));
  logger_.debug("[TitleGen] Calling directGenerate for recording {}...", pub(recordingId));
  auto work = [this, recordingId, stop]() -> std::pair<std::string, std::string> {
    // The title as it was before generating: a title changed meanwhile (by the user) is kept.
    auto before = d_.database->getRecording(recordingId).title;
    std::string raw;
    d_.generation->generateTitle(recordingId, stop, [&](std::string_view piece) { raw.append(piece); });
    return {before, raw};
  };
  std::string before, raw;
  try {
    std::tie(before, raw) = co_await platform::offload(std::move(work));
  } catch (const std::exception& e) {
    logger_.error("Failed to generate title for recording {}: {}", pub(recordingId), platform::failure(e));
    logger_.error("[TitleGen] ERROR for recording {}: {}", pub(recordingId), platform::failure(e));
    co_return;
  }
  logger_.debug("[TitleGen] Raw generated title length: {}", pub(platform::unicode::characterCount(raw)));
  auto candidate = ui::TextCleaning::cleanTitleResponse(raw);
  if (!candidate) {
    logger_.error("Generated title is invalid after cleaning");
    logger_.debug("[TitleGen] INVALID title for recording {}: '{}' (cleaning returned nil)", pub(recordingId), raw);
    co_return;
  }
  logger_.debug("[TitleGen] Cleaned title candidate: '{}'", *candidate);
  auto lower = platform::unicode::lowercased(*candidate);
  bool generic = std::find(kGenericAnswers.begin(), kGenericAnswers.end(), lower) != kGenericAnswers.end();
  auto length = platform::unicode::characterCount(*candidate);
  // A title the launch batch would replace again is no better than the one it replaces.
  if (generic || length < 3 || length > 100 || titleNeedsReplacing(*candidate)) {
    logger_.error("Generated title is invalid or generic: '{}'", *candidate);
    logger_.debug("[TitleGen] INVALID cleaned title for recording {}: '{}' (rejected: {})", pub(recordingId), *candidate,
                  pub(generic ? 1 : 0));
    co_return;
  }
  logger_.debug("[TitleGen] Updating database title for recording {} to: '{}'", pub(recordingId), *candidate);
  // Compare and set in one database step: a title the user gave meanwhile is never replaced.
  auto store = [this, recordingId, &before, &candidate] {
    return d_.database->updateTitleIfUnchanged(recordingId, before, *candidate);
  };
  try {
    const bool stored = co_await platform::offload(std::move(store));
    if (!stored) {
      logger_.info("[TitleGen] Title of recording {} changed while generating - kept it", pub(recordingId));
      co_return;
    }
  } catch (const std::exception& e) {
    logger_.error("Failed to generate title for recording {}: {}", pub(recordingId), platform::failure(e));
    logger_.error("[TitleGen] ERROR for recording {}: {}", pub(recordingId), platform::failure(e));
    co_return;
  }
  logger_.info("Updated recording {} title to: {}", pub(recordingId), *candidate);
  logger_.debug("[TitleGen] SUCCESS: Recording {} title updated to: '{}'", pub(recordingId), *candidate);
  ui::postContentUpdated(*d_.center, recordingId, "title");
}

asio::awaitable<void> AIContentCoordinator::regenerateMissingTitles(std::stop_token stop) {
  auto waits = std::chrono::duration_cast<std::chrono::seconds>(d_.configuration.titleRegenerationReadyLimit).count();
  const bool ready = co_await waitForAIServiceReady(static_cast<long>(waits), "TitleRegen", std::nullopt);
  if (!ready) co_return;
  auto database = d_.database;
  auto readAll = [database] { return database->getAllRecordings(); };
  std::vector<db::DatabaseManager::Recording> recordings;
  try {
    recordings = co_await platform::offload(std::move(readAll));
  } catch (const std::exception& e) {
    logger_.error("Failed to check for missing titles: {}", platform::failure(e));
    co_return;
  }
  for (const auto& recording : recordings) {
    auto id = recording.id;
    // Only text carrying a model artefact is cleaned: prose is never rewritten.
    auto clean = [this, &recording, id]() -> std::optional<std::string> {
      std::optional<std::string> cleanedSummary;
      if (recording.summary && ui::TextCleaning::hasModelArtefact(*recording.summary)) {
        cleanedSummary = cleanStoredAIText(recording.summary);
        if (cleanedSummary && *cleanedSummary != *recording.summary) {
          try {
            d_.database->saveSummary(id, *cleanedSummary, recording.summaryTemplateId);
          } catch (...) {
            logger_.error("The cleaned summary of recording {} was not stored: {}", pub(id),
                          platform::failure(std::current_exception()));
          }
          logger_.debug("[TitleRegen] Cleaned summary artifacts for recording {}", pub(id));
        }
      }
      if (recording.actionItems && !recording.actionItems->empty() &&
          ui::TextCleaning::hasModelArtefact(*recording.actionItems)) {
        auto cleaned = ui::TextCleaning::cleanActionItemsResponse(*recording.actionItems);
        if (cleaned && *cleaned != *recording.actionItems) {
          try {
            storeActionItems(id, cleaned);
          } catch (...) {
            logger_.error("The cleaned action items of recording {} were not stored: {}", pub(id),
                          platform::failure(std::current_exception()));
          }
          logger_.debug("[TitleRegen] Cleaned action items artifacts for recording {}", pub(id));
        } else if (!cleaned) {
          logger_.debug("[TitleRegen] Kept action items of recording {}: cleaning left nothing", pub(id));
        }
      }
      return cleanedSummary ? cleanedSummary : recording.summary;
    };
    auto summary = co_await platform::offload(std::move(clean));
    if (!titleNeedsReplacing(recording.title)) continue;
    if (!summary || summary->empty() || summary->rfind("[No", 0) == 0) continue;
    if (stop.stop_requested()) co_return;
    logger_.debug("[TitleRegen] Recording {} needs title regeneration", pub(id));
    co_await generateTitle(id, stop);
  }
}

// MARK: Indexing

asio::awaitable<void> AIContentCoordinator::autoIndexTranscript(std::int64_t recordingId, std::int64_t transcriptId,
                                                               std::stop_token stop) {
  auto work = [this, recordingId, transcriptId, stop] {
    auto recording = d_.database->getRecording(recordingId);
    auto transcript = d_.database->getTranscript(recordingId);
    if (!transcript) return false;
    auto segments = d_.database->getSegments(transcriptId);
    d_.aiService->indexRecording(recording, *transcript, segments, stop);
    return true;
  };
  try {
    const bool indexed = co_await platform::offload(std::move(work));
    if (!indexed) {
      logger_.error("No transcript found for recording {}, skipping indexing", pub(recordingId));
      co_return;
    }
  } catch (const std::exception& e) {
    logger_.error("Auto-indexing failed for recording {}: {}", pub(recordingId), platform::failure(e));
    co_return;
  }
  logger_.info("Auto-indexed transcript for recording {}", pub(recordingId));
  auto index = [this, recordingId] { indexSummaryIgnoringErrors(recordingId); };
  co_await platform::offload(std::move(index));
}

}  // namespace murmory::app
