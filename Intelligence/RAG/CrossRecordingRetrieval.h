#pragma once
// The cross-recording path's tuning, the candidates it offers the fitted answer, the packing of their
// headers and passages into a token budget (every recording in turn, line by line), and the small
// operations of its passage search: hits grouped by recording, recordings left without passages
// filled by a second search, and the first passages that can be loaded.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Intelligence/RAG/MultiRecordingContextBuilder.h"
#include "Platform/Calendar.h"

namespace murmory::ai {

struct CrossRecordingConfiguration {
  long long fullContextTokens = 40000;    // the context's budget on a hosted backend
  long long compactContextTokens = 1500;  // on the local model; also the ceiling after a refusal
  long long compactRecordingLimit = 2;    // recordings in the compact context
  long long requestTokenLimit = 3200;     // prompt tokens a fitted request may use at most
  long long passagesPerRecording = 15;    // passages of one recording in a packed context
  long long fitAttempts = 6;              // reductions before the headers-only context
  double shrinkSafety = 0.97;
  long long tokensPerRecording = 250;     // room one recording needs
  long long contextFloorTokens = 1500;
  double historyFloorFactor = 1.1;
  long long summaryCharacters = 450;      // longest summary excerpt in a header
  double contextTooBigFactor = 0.7;
  long long refusalRecordingLimit = 2;

  static const CrossRecordingConfiguration standard;
};

struct CrossRecordingCandidate {
  std::int64_t recordingId = 0;
  std::string title;
  platform::Date date;
  std::optional<std::string> appName;
  std::optional<std::string> summary;
  std::vector<MultiRecordingContextBuilder::Segment> segments;  // best first
  bool operator==(const CrossRecordingCandidate&) const = default;
};

struct CrossRecordingFitResult {
  MultiRecordingContextBuilder::Built built;
  std::string context;
  long long requestTokens = 0;
  long long budget = 0;
  long long recordings = 0;
  long long measurements = 0;
  bool fits = false;
};

namespace CrossRecordingPacker {

// Every candidate's header, and as many of its first passages as fit the budget (4 characters a
// token) when every recording takes one line in turn; "No relevant meeting content found." for none.
MultiRecordingContextBuilder::Built build(const std::vector<CrossRecordingCandidate>& candidates, long long tokenBudget,
                                          const CrossRecordingConfiguration& configuration,
                                          const platform::Calendar& calendar,
                                          const MultiRecordingContextBuilder::Timestamp& timestamp);
// How many lines of each recording fit `characters` when they take turns; a recording stops at its
// first line that does not fit.
std::vector<long long> packRoundRobin(const std::vector<std::vector<long long>>& lineLengths, long long characters);

}  // namespace CrossRecordingPacker

namespace CrossRecordingRetrieval {

using Segment = MultiRecordingContextBuilder::Segment;
using SecondSearch = std::function<asio::awaitable<std::vector<Segment>>(std::int64_t recordingId)>;

std::map<std::int64_t, std::vector<std::int64_t>> segmentIds(const std::vector<std::pair<std::int64_t, std::int64_t>>& hits,
                                                             const std::set<std::int64_t>& recordings);
std::vector<std::int64_t> starved(const std::vector<std::int64_t>& ranked,
                                  const std::map<std::int64_t, std::vector<Segment>>& found);

struct Filled {
  std::map<std::int64_t, std::vector<Segment>> passages;
  std::map<std::int64_t, long long> secondPass;  // passages the second search gave each starved recording
};
// Runs `second` for every starved recording, best first, one after another; a failing search counts
// as none. Fails only with the cancellation, checked before each search.
asio::awaitable<Filled> fillStarved(std::vector<std::int64_t> ranked, std::map<std::int64_t, std::vector<Segment>> found,
                                    SecondSearch second);
std::vector<Segment> firstAvailable(const std::vector<std::int64_t>& ids, const std::map<std::int64_t, Segment>& available,
                                    long long limit);

}  // namespace CrossRecordingRetrieval

}  // namespace murmory::ai
