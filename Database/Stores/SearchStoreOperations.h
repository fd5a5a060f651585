#pragma once
// Library search: transcript word and substring search, and the unified search over segments,
// slides, key screens, frame text and people. DatabaseManager's part for them: the manager derives
// from this class, and its operations are safe from any thread as the manager's are. A caller
// includes Database/SearchStore.h, which brings the manager and the records these operations read
// and write. (the recordings and slide records they name included).
#include "Database/DatabaseCore.h"

namespace murmory::db {

class SearchStore : public virtual DatabaseCore {
 public:
  // MARK: Transcript search

  using RecordingSearchHit = db::RecordingSearchHit;
  using SegmentSearchHit = db::SegmentSearchHit;
  using ScoredRecording = db::ScoredRecording;

  // The words of a query or text that the word searches use: lower-cased runs of letters, marks
  // and digits of at least two characters, stop words dropped unless nothing else is left.
  static std::vector<std::string> extractSearchTokens(std::string_view text);
  // The word searches look for at most this many distinct words of a query, the first ones it
  // names; the rest are ignored (an expression of one term a word would exceed SQLite's limits).
  static constexpr std::size_t maxQueryTerms = 64;
  // Recordings by full-text relevance, best first. A search stopped at the readers' limit throws
  // tookTooLong; any other failing search is logged and returns what it found.
  std::vector<RecordingSearchHit> keywordSearchRecordings(const std::string& query, int limit);
  // Indexed segments matching any query word, best first; a recording id below 1 searches all.
  std::vector<SegmentSearchHit> searchTranscriptSegments(const std::string& query,
                                                         std::optional<std::int64_t> recordingId, int limit);
  // The same words searched in the segments of recordings that have no index rows at all, newest
  // recording first, case- and accent-insensitively.
  std::vector<SegmentSearchHit> searchTranscriptSegmentsUnindexed(const std::string& query,
                                                                  std::optional<std::int64_t> recordingId,
                                                                  int limit);
  std::vector<RecordingSearchHit> unindexedRecordingMatchCounts(const std::string& query, int perRecordingCap);
  // Recordings whose title, app name or summary contain query words, best score first.
  std::vector<ScoredRecording> searchRecordingsMetadata(const std::string& query, int limit);
  // Recordings with a segment text or title matching the query as a LIKE substring ("%" and "_"
  // act as wildcards), each once, in no particular order.
  std::vector<Recording> searchTranscripts(const std::string& query);
  void insertSegmentSearchEntry(std::int64_t segmentId, std::int64_t recordingId, const std::string& text);
  std::int64_t segmentSearchCount();
  void deleteSegmentSearchEntries(std::int64_t recordingId);

  // MARK: Library-wide search over segments, slides, key screens, frames and people

  using SegmentMomentHit = db::SegmentMomentHit;
  using SlideTextHit = db::SlideTextHit;
  using ScreenCaptureTextHit = db::ScreenCaptureTextHit;
  using LibraryFrameTextHit = db::LibraryFrameTextHit;
  using SpeechSpan = db::SpeechSpan;
  // Upper bound of every search limit; larger limits are clamped to it.
  static constexpr int maxSearchLimit = 10000;
  // The prefix lengths, in characters, that the transcript index keeps an index of its own for: a
  // prefix query of another length merges the lists of every word it matches, which a query of
  // many such prefixes pays for many times over.
  static constexpr std::int64_t shortestIndexedTranscriptPrefix = 3;
  static constexpr std::int64_t longestIndexedTranscriptPrefix = 4;

  // Each search takes a finished FTS5 match expression whose terms were quoted with
  // platform::sqlite::quoteFtsToken, gives at most `limit` hits (clamped to maxSearchLimit) and at
  // most `perRecordingLimit` from one recording, best first. A malformed expression throws the
  // connection's error.
  std::vector<SegmentMomentHit> searchSegmentMoments(const std::string& matchExpression, int limit,
                                                     int perRecordingLimit);
  // The segments whose text holds every one of `parts` as it stands, found through the substring
  // index (a part of fewer than three characters, of which it holds no piece, by reading the
  // segments): words of the scripts written without spaces, which the word index keeps whole runs of.
  // Newest recordings first, then in time; the parts are marked in each snippet.
  std::vector<SegmentMomentHit> searchSegmentSubstringMoments(const std::vector<std::string>& parts, int limit,
                                                              int perRecordingLimit);
  // `titleWeight` weighs the title column against the text; a weight that is not positive and
  // finite counts as 1.
  std::vector<SlideTextHit> searchSlideText(const std::string& matchExpression, int limit, int perRecordingLimit,
                                            double titleWeight);
  std::vector<ScreenCaptureTextHit> searchScreenCaptureText(const std::string& matchExpression, int limit,
                                                            int perRecordingLimit, double titleWeight);
  // Only recordings whose frame index is ready take part.
  std::vector<LibraryFrameTextHit> searchFrameTextAcrossLibrary(const std::string& matchExpression, int limit,
                                                                int perRecordingLimit);
  using MomentIndex = db::MomentIndex;
  using PrefixReach = db::PrefixReach;
  // The prefix lengths, in characters, that `index` keeps an index of its own for (a prefix query
  // of such a length reads one list); none for the stemming indexes.
  static std::vector<std::int64_t> indexedPrefixLengths(MomentIndex index);
  // What `term` followed by "*" reaches in `index` (every form the index's tokenizer gives a prefix
  // query counted), counted until more than `mostWords` words or `mostRows` rows: a prefix query
  // merges the list of every word it begins, and so costs about what it reaches. Counting costs
  // about a fifth of that merge, within the bounds.
  PrefixReach prefixReach(MomentIndex index, const std::string& term, std::int64_t mostWords, std::int64_t mostRows);
  // Every speaker and participant name of existing recordings, as stored.
  std::vector<std::string> knownPersonNames();
  // Where any of the people spoke in any of the recordings; names match exactly. By recording, then start.
  std::vector<SpeechSpan> speechSpans(const std::vector<std::string>& names, const std::vector<std::int64_t>& recordingIds);
  std::set<std::int64_t> recordingsWithPeople(const std::vector<std::string>& names,
                                              const std::vector<std::int64_t>& recordingIds);
  // Found recordings only; no value where none is stored.
  std::map<std::int64_t, std::optional<double>> audioLeadTimes(const std::vector<std::int64_t>& recordingIds);

 protected:
  SearchStore() = default;
};

}  // namespace murmory::db
