#pragma once
// Turns each new action-item answer of a recording into its stored list without losing what the
// user did: an item the user ticked off, dismissed or claimed keeps that state when the new answer
// lists the same task (even reworded), and a ticked or dismissed item survives when the answer no
// longer lists it; open items the answer drops go. At launch, lists built from another answer text
// or by an older parser are rebuilt.
//
// The merge runs inside the store's transaction on the rows read there, so a tick made while the
// model was still answering is part of what it sees. Nothing here keeps state between calls.
#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Database/ActionItemRecords.h"
#include "Intelligence/ActionItems/ActionItem.h"
#include "Intelligence/ActionItems/ActionItemParser.h"

namespace murmory::db {
class DatabaseManager;
}

namespace murmory::ai {

struct ActionItemsReconciler {
  // Jaccard similarity of task tokens at or above which a new item takes over a stored one it did
  // not match by key.
  static constexpr double similarityThreshold = 0.8;

  // Parses the answer and merges it into the recording's rows in one store transaction, then posts
  // actionItemsDidChange. None when the recording no longer exists (nothing posted). Blocking;
  // throws the store's error (nothing stored, nothing posted).
  static std::optional<std::vector<ActionItem>> reconcile(std::int64_t recordingId, const std::string& text,
                                                          db::DatabaseManager& database);
  // The new list: answer items first (temporary ids -(i+1) unless they took over a stored item),
  // then the done and dismissed stored items nobody claimed, marked as from an earlier extraction.
  static std::vector<ActionItem> merge(const std::vector<ParsedActionItem>& parsed,
                                       const std::vector<ActionItem>& existing, std::int64_t recordingId);
  static double jaccard(const std::set<std::string>& a, const std::set<std::string>& b);
  // SHA-256 of the text's UTF-8 bytes, 64 lower-case hexadecimal digits.
  static std::string sourceHash(std::string_view text);
  static bool needsRebuild(const std::optional<std::string>& text, const std::optional<db::ActionItemSetInfo>& info);

  // Rebuilds one recording's list when needRebuild says so; true when rebuilt. Blocking; never
  // throws (failures are logged).
  static bool backfillIfNeeded(std::int64_t recordingId, db::DatabaseManager& database);
  // Rebuilds every list that needs it, newest recording first, one transaction per recording; the
  // database work runs on the worker pool and cancellation is honoured between recordings. Returns
  // how many were rebuilt (0 after a failure, which is logged); never throws.
  static asio::awaitable<int> backfillAll(std::shared_ptr<db::DatabaseManager> database);
};

}  // namespace murmory::ai
