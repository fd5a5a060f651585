#include "Intelligence/ActionItems/ActionItemsReconciler.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_map>

#include "Database/ActionItemStore.h"
#include "Database/RecordingStore.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Runtime/Sha256.h"

namespace murmory::ai {

namespace {

using platform::pub;

const platform::Logger& logger() {
  static const platform::Logger log("ActionItems");
  return log;
}

// Task tokens as sorted small integers: the similarity pass compares every unmatched answer item
// with every free stored item, so each stored item's tokens are made once (on first need) and each
// comparison walks two integer lists instead of two sets of strings.
class TokenTable {
 public:
  std::vector<int> ids(std::string_view task) {
    std::vector<int> out;
    for (const auto& token : ActionItemParser::taskTokens(task))
      out.push_back(ids_.try_emplace(token, static_cast<int>(ids_.size())).first->second);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::unordered_map<std::string, int> ids_;
};

// The same ratio as ActionItemsReconciler::jaccard, over sorted distinct ids.
double jaccardOfIds(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.empty() && b.empty()) return 0;
  std::size_t both = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++both;
      ++i;
      ++j;
    }
  }
  return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

}  // namespace

double ActionItemsReconciler::jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  std::size_t both = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++both;
      ++i;
      ++j;
    }
  }
  const std::size_t either = a.size() + b.size() - both;
  return static_cast<double>(both) / static_cast<double>(either);
}

std::string ActionItemsReconciler::sourceHash(std::string_view text) {
  platform::Sha256 hasher;
  hasher.update(text);
  return hasher.finishHex();
}

bool ActionItemsReconciler::needsRebuild(const std::optional<std::string>& text,
                                         const std::optional<db::ActionItemSetInfo>& info) {
  if (!text) return false;
  if (!info) return true;
  if (info->sourceHash != sourceHash(*text)) return true;
  return info->parserVersion < ActionItemParser::version;
}

std::vector<ActionItem> ActionItemsReconciler::merge(const std::vector<ParsedActionItem>& parsed,
                                                     const std::vector<ActionItem>& existing,
                                                     std::int64_t recordingId) {
  TokenTable table;
  std::vector<std::optional<std::vector<int>>> storedTokens(existing.size());
  std::vector<bool> claimed(existing.size(), false);
  std::vector<std::optional<std::size_t>> claim(parsed.size());

  // Key pass: the first unclaimed stored item with the same key, in stored order. Nothing else
  // claims during this pass, so each key's stored items are handed out front to back.
  std::unordered_map<std::string_view, std::deque<std::size_t>> byKey;
  for (std::size_t j = 0; j < existing.size(); ++j) byKey[existing[j].matchKey].push_back(j);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    auto found = byKey.find(parsed[i].matchKey);
    if (found == byKey.end() || found->second.empty()) continue;
    claim[i] = found->second.front();
    claimed[found->second.front()] = true;
    found->second.pop_front();
  }

  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (claim[i]) continue;
    const auto tokens = table.ids(parsed[i].text);
    std::optional<std::size_t> best;
    double bestSimilarity = 0;
    for (std::size_t j = 0; j < existing.size(); ++j) {
      if (claimed[j]) continue;
      if (!storedTokens[j]) storedTokens[j] = table.ids(existing[j].text);
      const double similarity = jaccardOfIds(tokens, *storedTokens[j]);
      if (similarity < similarityThreshold) continue;
      if (!best || similarity > bestSimilarity) {
        best = j;
        bestSimilarity = similarity;
      }
    }
    if (best) {
      claim[i] = *best;
      claimed[*best] = true;
    }
  }

  std::vector<ActionItem> result;
  result.reserve(parsed.size() + existing.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    ActionItem item(-static_cast<std::int64_t>(i + 1), recordingId, static_cast<int>(result.size()), parsed[i].text,
                    parsed[i].owner, parsed[i].due, ActionItem::Status::open, std::nullopt, std::nullopt,
                    parsed[i].matchKey, false);
    if (claim[i]) {
      const ActionItem& old = existing[*claim[i]];
      item.id = old.id;
      item.status = old.status;
      item.completedAt = old.completedAt;
      item.mineOverride = old.mineOverride;
    }
    result.push_back(std::move(item));
  }
  for (std::size_t j = 0; j < existing.size(); ++j) {
    if (claimed[j] || existing[j].status == ActionItem::Status::open) continue;
    ActionItem carried = existing[j];
    carried.position = static_cast<int>(result.size());
    carried.fromEarlierExtraction = true;
    result.push_back(std::move(carried));
  }
  return result;
}

std::optional<std::vector<ActionItem>> ActionItemsReconciler::reconcile(std::int64_t recordingId,
                                                                        const std::string& text,
                                                                        db::DatabaseManager& database) {
  const auto parsed = ActionItemParser::parse(text);
  const std::string hash = sourceHash(text);
  const db::DatabaseManager::ActionItemMerge mergeRows = [&parsed, recordingId](const std::vector<db::ActionItemRow>& rows) {
    std::vector<ActionItem> existing;
    existing.reserve(rows.size());
    for (const auto& row : rows) existing.emplace_back(row);
    std::vector<db::ActionItemRow> merged;
    for (const auto& item : merge(parsed, existing, recordingId)) merged.push_back(item.row());
    return merged;
  };
  const auto rows = database.reconcileActionItems(recordingId, hash, ActionItemParser::version, mergeRows);
  if (!rows) return std::nullopt;
  std::vector<ActionItem> items;
  items.reserve(rows->size());
  for (const auto& row : *rows) items.emplace_back(row);
  logger().info("Reconciled recording {}: {} parsed, {} rows", pub(recordingId), pub(parsed.size()), pub(items.size()));
  platform::NotificationCenter::defaultCenter().post(ActionItem::didChangeNotification,
                                                     {{ActionItem::recordingIdKey, recordingId}});
  return items;
}

bool ActionItemsReconciler::backfillIfNeeded(std::int64_t recordingId, db::DatabaseManager& database) {
  try {
    const auto text = database.getRecording(recordingId).actionItems;
    const auto info = database.actionItemSetInfo(recordingId);
    if (!needsRebuild(text, info)) return false;
    return reconcile(recordingId, *text, database).has_value();
  } catch (const std::exception& e) {
    logger().error("Backfill failed for recording {}: {}", pub(recordingId), platform::failure(e));
    return false;
  }
}

asio::awaitable<int> ActionItemsReconciler::backfillAll(std::shared_ptr<db::DatabaseManager> database) {
  struct Library {
    std::vector<db::DatabaseManager::Recording> recordings;
    std::map<std::int64_t, db::ActionItemSetInfo> sets;
  };
  int rebuilt = 0;
  std::size_t visited = 0;
  try {
    auto read = [database] { return Library{database->getAllRecordings(), database->actionItemSetInfos()}; };
    const Library library = co_await platform::offload(std::move(read));
    visited = library.recordings.size();
    for (const auto& recording : library.recordings) {
      std::optional<db::ActionItemSetInfo> info;
      if (auto found = library.sets.find(recording.id); found != library.sets.end()) info = found->second;
      if (!needsRebuild(recording.actionItems, info)) continue;
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) break;
      auto rebuild = [database, id = recording.id, text = *recording.actionItems] {
        return reconcile(id, text, *database).has_value();
      };
      const bool done = co_await platform::offload(std::move(rebuild));
      if (done) ++rebuilt;
    }
  } catch (const platform::ConcurrencyError& e) {
    if (e.code() != platform::ConcurrencyErrorCode::cancelled) {
      logger().error("Backfill failed: {}", platform::failure(e));
      co_return 0;
    }
  } catch (const asio::system_error& e) {
    // A cancellation that arrives between the check and the next database call ends the visit the
    // same way as one seen at the check.
    if (e.code() != asio::error::operation_aborted) {
      logger().error("Backfill failed: {}", platform::failure(e));
      co_return 0;
    }
  } catch (const std::exception& e) {
    logger().error("Backfill failed: {}", platform::failure(e));
    co_return 0;
  }
  logger().info("Backfill: {} of {} recordings rebuilt", pub(rebuilt), pub(visited));
  co_return rebuilt;
}

}  // namespace murmory::ai
