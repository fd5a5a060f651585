// Offering key-detail candidates to a text model in numbered requests, and the texts of those
// requests.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "Intelligence/FrameSearch/Screens/KeyDetailExtractor.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"
#include "Intelligence/RAG/RecordingNoteLines.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"

namespace murmory::ai {

using Candidate = KeyDetailCandidates::Candidate;
using Source = KeyDetailCandidates::Source;
using platform::pub;

namespace {

const platform::Logger& keyDetailExtractorLogger() {
  static const platform::Logger log("Slides");
  return log;
}

std::int64_t truncatedShare(double share, std::int64_t capacity) {
  const double product = share * static_cast<double>(capacity);
  if (!std::isfinite(product)) return 0;
  return static_cast<std::int64_t>(std::clamp(product, -9e15, 9e15));
}

// The cut of a text at m characters, for the budget fit.
std::string cutAt(const std::vector<std::string_view>& chars, std::string_view text, std::size_t m) {
  const auto& last = chars[m - 1];
  std::string_view head = text.substr(0, static_cast<std::size_t>(last.data() + last.size() - text.data()));
  const auto space = head.rfind(' ');
  if (space != std::string_view::npos) {
    const std::string_view before = head.substr(0, space);
    if (keytext::length(before) > m / 2) head = before;
  }
  return std::string(keytext::trimSpaces(head)) + "\u2026";
}

asio::awaitable<std::string> budgetFit(std::string text, std::int64_t budget, const KeyDetailExtractor::Model& model) {
  const auto chars = keytext::characters(text);
  std::size_t lo = 0, hi = chars.size();
  std::string best;
  while (hi > lo) {
    const std::size_t m = (lo + hi + 1) / 2;
    std::string trial = chars.size() <= m ? text : cutAt(chars, text, m);
    const std::int64_t count = co_await model.countTokens(trial);
    if (count <= budget) {
      best = std::move(trial);
      lo = m;
    } else {
      hi = m - 1;
    }
  }
  co_return best;
}

}  // namespace

const std::string& KeyDetailExtractor::prompt() {
  static const std::string text =
      "The context lists things read on the shared screens of a meeting, numbered. Keep the ones a participant would "
      "need to copy later for the work the meeting was about: credentials and secrets, IDs, commands to run again, "
      "links, accounts and domains. Leave out placeholders (such as <client-id>), the meeting app's own screens, menus "
      "and anything unrelated. Answer one line per detail you keep, in this form:\n"
      "#<number> | <category> | <name> | <why>\n"
      "Category is one of Credentials, IDs, Commands, Links, Accounts, Other. Name says what it is in at most 6 words, "
      "spelled as on screen (for example \"Mail Bridge tenant ID\"). Why says what it is for in at most 12 words. If "
      "something the person will need is on screen but not listed, add it as:\n"
      "+ | <category> | <name> | <the text exactly as on screen>\n"
      "Keep every credential, ID and complete command the meeting's work needed. A long list of similar items (every "
      "mailbox in an admin list, every link in a menu) is not worth keeping, except the ones the meeting talked about. "
      "Answer with these lines only. If nothing is worth keeping, answer None.";
  return text;
}

// MARK: Prompt lines

std::string KeyDetailExtractor::Meeting::overview(std::string_view summary) {
  const std::string validText = keytext::valid(summary);
  std::vector<std::string> collected;
  for (auto raw : keytext::splitLineBreaks(validText)) {
    const std::string_view line = keytext::trimIf(raw, [](char32_t c) { return c == ' ' || c == '\t'; });
    if (line.empty() || line.front() == '#') {
      if (!collected.empty()) break;
      continue;
    }
    static const std::vector<std::string_view> edges = {"-", "*", "\u2022", " "};
    const std::string withoutBold = keytext::replacedAll(line, "**", "");
    collected.emplace_back(keytext::trimSet(withoutBold, edges));
  }
  return keytext::joined(collected, " ");
}

std::string KeyDetailExtractor::clock(std::int64_t milliseconds) {
  const std::int64_t s = milliseconds < 0 ? 0 : milliseconds / 1000;
  if (milliseconds < 3'600'000) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

asio::awaitable<std::string> KeyDetailExtractor::meetingContext(const Meeting& meeting, std::int64_t budget,
                                                                const Model& model) {
  std::vector<std::string> parts;
  const std::string title = RecordingNoteLines::flattened(meeting.title);
  const std::string summary = RecordingNoteLines::flattened(meeting.summary);
  if (!title.empty()) parts.push_back("Meeting: " + title);
  if (!summary.empty()) parts.push_back("About: " + summary);
  if (parts.empty() || budget <= 0) co_return std::string();
  std::string text = keytext::joined(parts, "\n");
  const std::int64_t count = co_await model.countTokens(text);
  std::string result;
  if (count <= budget) {
    result = std::move(text);
  } else {
    result = co_await budgetFit(std::move(text), budget, model);
  }
  if (!result.empty()) result += "\nOn screen:";
  co_return result;
}

asio::awaitable<std::string> KeyDetailExtractor::line(int number, const Candidate& candidate,
                                                      const std::vector<Source>& sources, std::int64_t budget,
                                                      const Model& model) {
  std::string head = "#" + std::to_string(number) + " [" + std::string(ai::plainName(candidate.kind));
  if (!candidate.label.empty()) head += ", labelled \"" + candidate.label + "\"";
  if (candidate.isTemplate) head += ", has a placeholder";
  head += "] " + candidate.value;

  const Source& source = sources.at(static_cast<std::size_t>(candidate.sourceIndex));
  std::vector<std::string> notes;
  std::string place = clock(source.firstTimeMs);
  if (!source.title.empty()) place += ", " + source.title;
  notes.push_back("(" + place + ")");
  std::vector<std::string_view> near;
  for (const auto& c : candidate.context) {
    if (!c.empty()) near.push_back(c);
  }
  if (!near.empty()) notes.push_back("near: " + keytext::joined(near, " / "));
  if (!candidate.said.empty()) notes.push_back("said: " + candidate.said);
  std::string noteText = keytext::joined(notes, " ");
  if (noteText.empty()) co_return head;
  const std::int64_t headCount = co_await model.countTokens(head);
  const std::int64_t remaining = std::max<std::int64_t>(0, budget - headCount);
  const std::int64_t noteCount = co_await model.countTokens(noteText);
  if (noteCount <= remaining) co_return head + " " + noteText;
  std::string fitted = co_await budgetFit(std::move(noteText), remaining, model);
  if (fitted.empty()) co_return head;
  co_return head + " " + fitted;
}

// MARK: Requests

GenerationParameters KeyDetailExtractor::parameters(std::int64_t candidateCount) const {
  return GenerationParameters(candidateCount * configuration.answerTokensPerCandidate + 32, 0.0f, 0.5f, {}, false);
}

std::vector<Candidate> KeyDetailExtractor::masked(const std::vector<Candidate>& candidates) {
  std::set<std::string, std::greater<>> secrets;  // longest texts first among equal starts
  for (const auto& c : candidates) {
    if (c.kind != KeyDetailKind::credential && c.kind != KeyDetailKind::secret) continue;
    if (!c.value.empty()) secrets.insert(c.value);
    for (const auto& [value, count] : c.readings) {
      if (!value.empty()) secrets.insert(value);
    }
  }
  std::vector<std::string> ordered(secrets.begin(), secrets.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  auto hide = [&](std::string text) {
    for (const auto& s : ordered) text = keytext::replacedAll(text, s, maskedValue);
    return text;
  };
  std::vector<Candidate> out = candidates;
  for (auto& c : out) {
    if (c.kind == KeyDetailKind::credential || c.kind == KeyDetailKind::secret) {
      c.value = std::string(maskedValue);
      c.readings.clear();
    }
    for (auto& line : c.context) line = hide(line);
    c.said = hide(c.said);
  }
  return out;
}

asio::awaitable<std::optional<KeyDetailExtractor::Result>> KeyDetailExtractor::picks(
    const std::vector<Candidate>& candidates, const std::vector<Source>& sources, const Meeting& meeting,
    const Model& model) const {
  // Cancellation is looked at before each request, and what was not sent goes to the rules; the
  // awaits in between must not end the call with an exception instead.
  const bool threwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<Result> result;
  std::exception_ptr failure;
  try {
    result = co_await offer(candidates, sources, meeting, model);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(threwIfCancelled);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

asio::awaitable<std::optional<KeyDetailExtractor::Result>> KeyDetailExtractor::offer(
    const std::vector<Candidate>& candidates, const std::vector<Source>& sources, const Meeting& meeting,
    const Model& model) const {
  const auto& cfg = configuration;
  if (candidates.empty()) co_return Result{{}, true};

  const auto count = static_cast<std::int64_t>(candidates.size());

  const std::int64_t probeCount = std::max(cfg.minimumCandidatesPerRequest, std::min<std::int64_t>(count, 12));
  const GenerationParameters probe = parameters(probeCount);
  const std::string system(systemPrompt);
  const std::int64_t capacity = co_await model.capacity(prompt(), system, probe);
  if (capacity < 1) co_return std::nullopt;

  const std::int64_t contextBudget = truncatedShare(cfg.meetingContextShare, capacity);
  const std::string context = co_await meetingContext(meeting, contextBudget, model);
  const std::int64_t contextTokens = co_await model.countTokens(context);

  const std::int64_t lineBudget = std::max<std::int64_t>(1, truncatedShare(cfg.candidateLineShare, capacity));
  const std::vector<Candidate> offered = model.runsOnDevice ? candidates : masked(candidates);
  std::vector<std::string> lines;
  std::vector<std::int64_t> costs;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    std::string text = co_await line(static_cast<int>(i) + 1, offered[i], sources, lineBudget, model);
    lines.push_back(std::move(text));
  }
  for (const auto& text : lines) {
    const std::int64_t tokens = co_await model.countTokens(text);
    costs.push_back(tokens + 1);
  }

  std::vector<std::vector<int>> plan;
  std::vector<int> current;
  std::int64_t used = contextTokens;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!current.empty() &&
        (used + costs[i] > capacity || static_cast<std::int64_t>(current.size()) >= cfg.maximumCandidatesPerRequest)) {
      plan.push_back(std::move(current));
      current.clear();
      used = contextTokens;
    }
    current.push_back(static_cast<int>(i));
    used += costs[i];
  }
  if (!current.empty()) plan.push_back(std::move(current));

  if (capacity - contextTokens < lineBudget / 2) co_return std::nullopt;
  const auto keptCount = static_cast<std::size_t>(std::clamp<std::int64_t>(cfg.maximumRequests, 0,
                                                                           static_cast<std::int64_t>(plan.size())));

  std::set<int> resolved;
  std::vector<Pick> modelPicks;
  std::vector<int> rules;
  std::int64_t answered = 0, added = 0;
  std::vector<std::string> candidateFolds;
  for (const auto& c : candidates) candidateFolds.push_back(ScreenKeyReveals::fold(c.value));
  const ScreenCaptureConfiguration keyConfiguration = ScreenCaptureConfiguration::standard();

  std::size_t sent = 0;
  for (; sent < keptCount; ++sent) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
    const auto& batch = plan[sent];
    std::vector<std::string_view> parts;
    if (!context.empty()) parts.push_back(context);
    for (int i : batch) {
      if (!lines[static_cast<std::size_t>(i)].empty()) parts.push_back(lines[static_cast<std::size_t>(i)]);
    }
    const std::string requestContext = keytext::joined(parts, "\n");
    const GenerationParameters requestParameters =
        parameters(std::max<std::int64_t>(1, static_cast<std::int64_t>(batch.size())));
    std::optional<Parsed> parsed;
    try {
      const std::string answer =
          co_await model.generate(prompt(), requestContext, system, requestParameters);
      parsed = parse(answer);
    } catch (...) {
      // A cancelled extraction still answers: what was not named goes to the rules, as below.
      if (!platform::isCancellation(std::current_exception())) {
        keyDetailExtractorLogger().error("Key details: a request failed; its lines go to the rules: {}",
                                         platform::failure(std::current_exception()));
      }
      parsed.reset();
    }
    if (!parsed) {
      rules.insert(rules.end(), batch.begin(), batch.end());
      continue;
    }
    ++answered;

    for (const auto& item : parsed->items) {
      if (std::find(batch.begin(), batch.end(), item.number - 1) == batch.end()) continue;
      const int index = resolvedIndex(item, batch, candidates);
      if (index < 0 || !resolved.insert(index).second) continue;
      const Candidate& candidate = candidates[static_cast<std::size_t>(index)];
      const Source& source = sources.at(static_cast<std::size_t>(candidate.sourceIndex));
      Pick pick;
      if (!item.name) {
        pick.name = plainName(candidate);
        pick.why = item.why;
      } else if (isRelated(*item.name, candidate, source.title)) {
        pick.name = repeatsValue(*item.name, candidate) ? plainName(candidate) : *item.name;
        pick.why = item.why;
      } else {
        pick.name = plainName(candidate);
      }
      pick.category = item.category && fits(*item.category, candidate.kind) ? *item.category
                                                                             : defaultCategory(candidate.kind);
      pick.value = candidate.value;
      pick.kind = candidate.kind;
      pick.source = source;
      pick.aiNamed = true;
      modelPicks.push_back(std::move(pick));
    }

    for (const auto& addition : parsed->additions) {
      if (added >= cfg.maximumAddedDetails) break;
      auto found = verified(addition.text, sources);
      if (!found) continue;
      const std::string folded = ScreenKeyReveals::fold(found->first);
      const auto verifiedWords = CommandTokens::tokens(found->first);
      std::optional<std::size_t> match;
      for (std::size_t i = 0; i < candidates.size() && !match; ++i) {
        const Candidate& c = candidates[i];
        bool same = candidateFolds[i] == folded;
        if (!same) {
          switch (family(c.kind)) {
            case KeyDetailFamily::key: same = ScreenKeyReveals::same(candidateFolds[i], folded, keyConfiguration); break;
            case KeyDetailFamily::command: {
              const auto words = CommandTokens::tokens(c.value);
              same = CommandTokens::same(verifiedWords, words, cfg.commandMismatchShare) ||
                     CommandTokens::isCut(verifiedWords, words, cfg.commandMismatchShare);
              break;
            }
            case KeyDetailFamily::address: break;
          }
        }
        if (same) match = i;
      }
      Pick pick;
      pick.aiNamed = true;
      if (match) {
        if (!resolved.insert(static_cast<int>(*match)).second) continue;
        const Candidate& c = candidates[*match];
        pick.category = addition.category.value_or(defaultCategory(c.kind));
        pick.name = addition.name.value_or(plainName(c));
        pick.value = c.value;
        pick.kind = c.kind;
        pick.source = sources.at(static_cast<std::size_t>(c.sourceIndex));
      } else {
        const bool known = std::any_of(modelPicks.begin(), modelPicks.end(), [&](const Pick& p) {
          return ScreenKeyReveals::fold(p.value) == folded;
        });
        if (known) continue;
        pick.category = addition.category.value_or(KeyDetailCategory::other);
        pick.name = addition.name.value_or("Detail");
        pick.value = found->first;
        pick.kind = KeyDetailKind::added;
        pick.source = found->second;
      }
      modelPicks.push_back(std::move(pick));
      ++added;
    }
  }

  if (answered == 0) co_return std::nullopt;
  // Candidates beyond the request cap, and those of requests never sent because the work was
  // cancelled, are left to the rules: a cancelled extraction is not a complete one.
  for (std::size_t b = sent; b < plan.size(); ++b) rules.insert(rules.end(), plan[b].begin(), plan[b].end());
  std::sort(rules.begin(), rules.end());

  std::set<std::string> pickedFolds;
  for (const auto& p : modelPicks) pickedFolds.insert(ScreenKeyReveals::fold(p.value));
  std::vector<Candidate> ruleCandidates;
  for (int i : rules) ruleCandidates.push_back(candidates[static_cast<std::size_t>(i)]);
  std::vector<Pick> rulePicks;
  for (auto& p : fallbackPicks(ruleCandidates, sources)) {
    if (pickedFolds.count(ScreenKeyReveals::fold(p.value)) == 0) rulePicks.push_back(std::move(p));
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    const bool keep = isLabelledKey(c.kind) ||
                      (c.kind == KeyDetailKind::command && !c.isTemplate &&
                       static_cast<std::int64_t>(c.sourceIndexes.size()) >= cfg.alwaysKeepCommandSources);
    if (!keep || resolved.count(static_cast<int>(i)) > 0) continue;
    const bool known = std::any_of(rulePicks.begin(), rulePicks.end(), [&](const Pick& p) {
      return ScreenKeyReveals::fold(p.value) == candidateFolds[i];
    });
    if (known) continue;
    Pick pick;
    pick.category = defaultCategory(c.kind);
    pick.name = plainName(c);
    pick.value = c.value;
    pick.kind = c.kind;
    pick.source = sources.at(static_cast<std::size_t>(c.sourceIndex));
    pick.aiNamed = false;
    rulePicks.push_back(std::move(pick));
  }
  auto namedPicks = annotated(modelPicks, candidates);
  auto chosenByRules = annotated(rulePicks, candidates);
  keyDetailExtractorLogger().info("Key details: {} requests, {} answered, {} picked, {} added, {} by the rules",
                                  pub(static_cast<std::int64_t>(keptCount)), pub(answered),
                                  pub(static_cast<std::int64_t>(namedPicks.size())), pub(added),
                                  pub(static_cast<std::int64_t>(chosenByRules.size())));
  Result result;
  result.complete = rules.empty();
  result.picks = std::move(namedPicks);
  result.picks.insert(result.picks.end(), chosenByRules.begin(), chosenByRules.end());
  co_return result;
}

}  // namespace murmory::ai
