#pragma once
// The one owner of the recordings database: opens, creates and migrates it, and serves every read
// and write of recordings, transcripts, segments, embeddings, chat history and the stores that hang
// off a recording.
//
// Thread safety: every public method is safe to call from any thread without outside locking. The
// manager serializes its work behind one private mutex; public methods take it and call the
// unlocked internal forms (`...Locked`, and the static `...(recordingId, db)` table routines), which
// expect the mutex to be held and never take it themselves. Holding it is proven, not promised:
// `lock()` returns a `Held`, the connection is reached only through `connection(held)`, and every
// `...Locked` form takes its caller's `Held`, so code that forgot the lock does not compile. An operation that ends with a sidecar
// rewrite commits its rows, releases the mutex and only then calls `syncRecordingSidecar`, so other
// callers may run in between, exactly as they may between two separate calls. The library
// searches and listings of the whole library read on a small pool of read-only connections of
// their own (`reader`).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Database/DatabaseRecordsFwd.h"
// The handle of a note-picture reading is held by value in the manager's state.
#include "Database/RecordingNoteImageText.h"
#include "Platform/Error.h"
#include "Platform/TimeUtil.h"

// The connection stays behind the implementation; callers never see SQLite.
namespace murmory::platform::sqlite {
class Connection;
class Statement;
}  // namespace murmory::platform::sqlite

namespace murmory::db {

// insertFailed and queryFailed: a write or a read failed in the database itself; invalidArgument:
// the caller's value is refused before anything is read or written.
enum class DatabaseErrorCode { initializationFailed, insertFailed, queryFailed, notFound, invalidArgument };

// The one error type leaving the library. A failure of SQLite itself is translated where the
// connection reports it: a failing write gives insertFailed, a failing read queryFailed, with
// SQLite's own message and result code kept for the log.
class DatabaseError : public platform::TypedError<DatabaseErrorCode> {
 public:
  explicit DatabaseError(DatabaseErrorCode code);
  DatabaseError(DatabaseErrorCode code, std::string detail, int sqliteResultCode);
  // SQLite's message and result code when SQLite failed; empty and 0 otherwise.
  const std::string& detail() const noexcept { return detail_; }
  int sqliteResultCode() const noexcept { return sqliteResultCode_; }
  // SQLite's result code and its meaning, when SQLite failed.
  std::string logDetail() const override;

 private:
  std::string detail_;
  int sqliteResultCode_ = 0;
};

class DatabaseManager {
  // The proof that the manager's lock is held, for as long as it lives: made only by `lock()`,
  // neither copied nor moved, never unlocked early. A store's public method starts
  //   auto held = lock();
  //   Connection& db = connection(held);
  // and passes `held` to the `...Locked` forms it calls.
  class Held {
   public:
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    friend class DatabaseManager;
    explicit Held(std::mutex& mutex) : lock_(mutex) {}
    std::unique_lock<std::mutex> lock_;
  };

 public:
  using Connection = platform::sqlite::Connection;
  using Date = platform::Date;

  // MARK: Records
  // The record types live in their own headers (Database/*Records.h) and keep their names here.
  // This header only declares them: a caller includes the store header of the records it uses
  // (Database/RecordingStore.h, VoiceProfileStore.h, ...), which brings their definitions.

  using Recording = db::Recording;
  using Transcript = db::Transcript;
  using TranscriptSegment = db::TranscriptSegment;
  using SegmentSpan = db::SegmentSpan;
  using Embedding = db::Embedding;
  using RecordingEmbeddingText = db::RecordingEmbeddingText;
  using RecordingEmbeddingVector = db::RecordingEmbeddingVector;
  using ChatMessage = db::ChatMessage;
  using MeetingParticipantRow = db::MeetingParticipantRow;
  using MeetingRosterEventRow = db::MeetingRosterEventRow;
  using MeetingSpeakingIntervalRow = db::MeetingSpeakingIntervalRow;
  using MeetingRosterRecord = db::MeetingRosterRecord;
  using CalendarEventLinkKind = db::CalendarEventLinkKind;
  static std::string_view rawValue(CalendarEventLinkKind kind);
  static std::optional<CalendarEventLinkKind> calendarEventLinkKind(std::string_view rawValue);

  using RecordingCalendarEvent = db::RecordingCalendarEvent;
  static constexpr std::size_t maxCalendarNotesLength = 1000;  // user-perceived characters

  // MARK: Opening

  // The process-wide manager on the default database ("larkwell.db" in the application-support
  // folder). The first successful call opens it; concurrent first calls open once and share the
  // result. A failed open leaves nothing behind, so the next call tries again.
  // Throws DatabaseError::initializationFailed.
  static std::shared_ptr<DatabaseManager> shared();
  // Where that default database lives; the path only, nothing is opened or moved.
  static std::filesystem::path defaultPath();
  // Whether the default database is there to open (or the older build's folder that the first open
  // moves into place), so that a reader can tell "no library yet" without creating one.
  static bool defaultLibraryExists();
  // Forgets the process-wide manager (closed once its last user lets go), so that the next
  // shared() opens again, as in a new process.
  static void resetSharedForTesting();

  // Opens (creating and migrating as needed) the database at `databasePath`, or at the default
  // location when none is given. Note pictures are kept beside the database file. Throws
  // DatabaseError::initializationFailed on any failure.
  explicit DatabaseManager(std::optional<std::filesystem::path> databasePath = std::nullopt);
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  std::filesystem::path databasePath() const;
  // The folder that holds "NoteImages" (the folder of the database file).
  std::filesystem::path noteImagesRoot() const;
  // Closes the connection; every later operation throws initializationFailed. For tests of that path.
  void closeForTesting();
  // Calls `hook` on the reading thread whenever a read that runs beside the saves (the library
  // searches, the listings of the whole library) has taken its connection, before it reads; an
  // empty function removes it. For tests that hold such a read open.
  void setReadHookForTesting(std::function<void()> hook);

  // MARK: Recordings

  // Returns the new recording id. Throws insertFailed when the row cannot be written.
  std::int64_t saveRecording(const std::string& title, Date date, double duration,
                             const std::filesystem::path& fileURL, std::int64_t fileSize,
                             const std::optional<std::string>& appName,
                             const std::optional<std::string>& meetingPlatform,
                             std::optional<double> audioLeadTime, bool syncSidecar);
  std::vector<Recording> getAllRecordings();                     // newest first
  std::vector<Recording> getRecordingsNeedingTranscription();    // audio file present, oldest first
  std::vector<Recording> getRecordingsNeedingAIGeneration(bool needsSummary, bool needsActionItems);
  std::vector<Recording> getRecordingsOlderThan(Date date, bool excludingFavorites);
  Recording getRecording(std::int64_t id);  // notFound
  // The same read for callers to whom a missing id is an ordinary answer, not an error.
  std::optional<Recording> findRecording(std::int64_t id);
  // Removes the recording and every row any store keeps for it in one transaction, then its note
  // pictures and sidecar. The audio and video files are the caller's business.
  void deleteRecording(std::int64_t id);
  bool toggleFavorite(std::int64_t id);  // the new value; notFound
  void saveSummary(std::int64_t recordingId, const std::string& summary,
                   const std::optional<std::string>& templateId);
  void saveActionItems(std::int64_t recordingId, const std::string& actionItems);

  // MARK: Titles

  // Stores the title and renames the recording's audio file, video and sidecar after it where that
  // is safe. Never replaces a file of another recording. Throws notFound, or insertFailed when the
  // row update fails (files already moved are moved back first). File problems never throw.
  // Renames of one recording run one after another, files and sidecar included. The move is
  // recorded before any file moves, so that after a crash the next open completes it (when the row
  // already names the new files) or undoes it: row, audio, video and sidecar always agree.
  void updateTitle(std::int64_t recordingId, const std::string& newTitle);
  // updateTitle, only while the stored title is still `expectedTitle` (checked in the same locked
  // step as the change); false, changing nothing, when it is not.
  bool updateTitleIfUnchanged(std::int64_t recordingId, const std::string& expectedTitle, const std::string& newTitle);

 private:
  bool changeTitle(std::int64_t recordingId, const std::string& newTitle, const std::string* expectedTitle);

 public:
  // The points of a title change between its durable steps, for tests that stop it there.
  enum class TitleChangeStep { moveRecorded, audioMoved, videoMoved, sidecarMoved, rowUpdated, sidecarWritten };
  // Calls `hook` at each step of every later title change, with the manager's lock held at all but
  // sidecarWritten; an empty function removes it.
  void setTitleChangeHookForTesting(std::function<void(TitleChangeStep)> hook);

  // MARK: Transcripts

  // Returns the new transcript id. Throws notFound when the recording no longer exists (nothing is
  // written) and insertFailed when writing fails (nothing is kept).
  std::int64_t saveTranscript(std::int64_t recordingId, const std::string& fullText,
                              const std::optional<std::string>& language, double processingTime,
                              const std::vector<TranscriptSegment>& segments);
  // As saveTranscript, and the recording's earlier transcripts (with their segments, search rows,
  // embeddings and topics) are removed in the same transaction.
  std::int64_t replaceTranscript(std::int64_t recordingId, const std::string& fullText,
                                 const std::optional<std::string>& language, double processingTime,
                                 const std::vector<TranscriptSegment>& segments);
  void resetTranscription(std::int64_t recordingId);
  // The newest transcript of the recording, or none.
  std::optional<Transcript> getTranscript(std::int64_t recordingId);
  std::vector<TranscriptSegment> getSegments(std::int64_t transcriptId);
  std::vector<TranscriptSegment> getSegmentsPaginated(std::int64_t transcriptId, int limit, int offset);
  std::vector<SegmentSpan> segmentSpans(std::int64_t transcriptId);
  int getSegmentCount(std::int64_t transcriptId);

  // MARK: Speaker names

  // Renames a speaker throughout the recording's transcript; returns the segments as they were.
  std::vector<TranscriptSegment> updateSpeakerName(std::int64_t recordingId, const std::string& oldSpeaker,
                                                   const std::string& newSpeaker);
  // Takes back a name given by voice match; returns the number of segments changed.
  int revertVoiceNamedSpeaker(std::int64_t recordingId, const std::string& speaker);

  // MARK: Embeddings and chat history

  // 0 when the segment no longer belongs to an existing recording.
  std::int64_t saveEmbedding(std::int64_t segmentId, const std::vector<float>& vector, const std::string& model);
  std::optional<Embedding> getEmbedding(std::int64_t segmentId);
  bool hasEmbedding(std::int64_t segmentId);
  std::vector<Embedding> getAllEmbeddings(std::int64_t transcriptId);
  // 0 when the recording is gone.
  std::int64_t saveChatMessage(const std::string& sessionId, std::optional<std::int64_t> recordingId,
                               const std::string& role, const std::string& content,
                               const std::optional<std::vector<std::int64_t>>& citations);
  std::vector<ChatMessage> getChatHistory(const std::string& sessionId);
  void saveRecordingEmbedding(std::int64_t recordingId, const std::string& text, const std::vector<float>& vector,
                              const std::string& model);
  std::optional<RecordingEmbeddingText> getRecordingEmbedding(std::int64_t recordingId);
  std::vector<RecordingEmbeddingVector> getAllRecordingEmbeddings();

  // MARK: Meeting roster store

  // False (nothing written) when the recording is gone.
  bool saveMeetingRoster(std::int64_t recordingId, const MeetingRosterRecord& record, bool syncSidecar);
  std::optional<MeetingRosterRecord> meetingRoster(std::int64_t recordingId);
  void deleteMeetingRoster(std::int64_t recordingId, bool syncSidecar);
  // An absent platform changes nothing.
  void setRecordingMeetingPlatform(std::int64_t recordingId, const std::optional<std::string>& platform,
                                   bool syncSidecar);
  // A value that is not finite changes nothing.
  void setRecordingAudioLeadTime(std::int64_t recordingId, double audioLeadTime, bool syncSidecar);

  // MARK: Calendar event link store

  // False (nothing written) when the recording is gone.
  bool saveRecordingCalendarEvent(std::int64_t recordingId, const RecordingCalendarEvent& event, bool syncSidecar);
  std::optional<RecordingCalendarEvent> recordingCalendarEvent(std::int64_t recordingId);
  void deleteRecordingCalendarEvent(std::int64_t recordingId, bool syncSidecar);

  // ---- Content stores: action items, meeting info, notes and their pictures, topics, index upkeep ----

  // MARK: Action item store (ActionItemStore.cpp)

  using ActionItemRow = db::ActionItemRow;
  using ActionItemMeetingRow = db::ActionItemMeetingRow;
  using ActionItemSetInfo = db::ActionItemSetInfo;
  // Receives the stored items in stored order and returns the complete new list in display order.
  // It runs inside the manager's transaction, so it must be quick and must not call the manager.
  using ActionItemMerge = std::function<std::vector<ActionItemRow>(const std::vector<ActionItemRow>&)>;

  // Replaces the recording's items with what `merge` returns (positions 0, 1, ...; a row keeps its
  // id only when it carries one of the stored ids) and records the hash and parser version. None,
  // with nothing written, when the recording is gone.
  std::optional<std::vector<ActionItemRow>> reconcileActionItems(std::int64_t recordingId, const std::string& sourceHash,
                                                                 int parserVersion, const ActionItemMerge& merge);
  std::vector<ActionItemRow> actionItems(std::int64_t recordingId);
  std::optional<ActionItemSetInfo> actionItemSetInfo(std::int64_t recordingId);
  std::map<std::int64_t, ActionItemSetInfo> actionItemSetInfos();
  // Items of existing recordings, newest recording first, then by position; only the given
  // statuses when a set is passed (an empty set gives nothing).
  std::vector<ActionItemMeetingRow> allActionItemsWithMeetings(const std::optional<std::set<std::string>>& statuses);
  int openActionItemCount();
  // Each recording's own participant (the first one marked as self).
  std::map<std::int64_t, std::string> meetingSelfNames();
  // These return the item's recording, or none when no item has that id.
  std::optional<std::int64_t> setActionItemStatus(std::int64_t id, const std::string& status,
                                                  std::optional<Date> completedAt);
  std::optional<std::int64_t> setActionItemMineOverride(std::int64_t id, std::optional<bool> mine);

  // MARK: Meeting information (MeetingRosterStore.cpp)

  using RecordingMeetingInfo = db::RecordingMeetingInfo;
  // The recording's meeting platform and audio lead time. Throws notFound.
  RecordingMeetingInfo recordingMeetingInfo(std::int64_t recordingId);

  // MARK: Recording notes store (RecordingNoteStore.cpp)

  // Adds the notes and moves their staged pictures (at most four per note) into the recording's
  // picture folder, then starts reading the pictures' text in the background. When the recording
  // is gone nothing is written and the staged pictures are deleted. A failed save writes no row
  // and puts every picture it moved back where it was staged.
  void saveRecordingNotes(const std::vector<NewRecordingNote>& notes, std::int64_t recordingId);
  // By timestamp, then id; each note's pictures by position.
  std::vector<RecordingNoteRow> recordingNotes(std::int64_t recordingId);
  void updateRecordingNote(std::int64_t id, const std::string& text);
  // Removes the note, its picture rows and then its picture files.
  void deleteRecordingNote(std::int64_t id);

  // MARK: Note picture text (RecordingNoteImageText.cpp)

  // The longest a caller waits for a recording's pictures to be read.
  static constexpr std::chrono::milliseconds noteImageTextMaxWait{60000};
  // Readings of one picture that may run out of time before it counts as holding no text.
  static constexpr int noteImageTextMaxAttempts = 3;
  // Replaces the recognizer used for note pictures (Tesseract by default).
  void setNoteImageTextRecognizer(std::shared_ptr<platform::TextRecognizer> recognizer);
  // Reads the recording's pictures whose text is still unread, or joins the reading already
  // running for it; true when that reading ended within `maxWait` (it goes on otherwise).
  bool recognizeNoteImageText(std::int64_t recordingId, std::chrono::milliseconds maxWait = noteImageTextMaxWait);
  // The recording's notes, after their pictures' text has been read (waiting at most `maxWait`;
  // a picture still unread then has no text).
  std::vector<RecordingNoteRow> recordingNotesWithImageText(std::int64_t recordingId,
                                                            std::chrono::milliseconds maxWait = noteImageTextMaxWait);
  // The text of one picture, its lines joined by line feeds; empty when nothing could be read.
  static std::string recognizeText(platform::TextRecognizer& recognizer, const std::filesystem::path& file);
  // The handle of the recording's running note-picture reading, when one runs.
  std::optional<NoteImageTextTask> noteImageTextTask(std::int64_t recordingId);

  // MARK: Topic store (TopicStore.cpp)

  using TopicDraft = db::TopicDraft;
  using StoredTopic = db::StoredTopic;
  // Posted after a saved replacement, with user info "recordingId".
  static constexpr std::string_view topicsDidChange = "Murmory.topicsDidChange";

  std::vector<StoredTopic> topics(std::int64_t forRecording);
  // Replaces the recording's topics with the valid drafts (finite times, 0 <= start <= end, a
  // title that is not blank); false, changing nothing, when the recording is gone.
  bool replaceTopics(std::int64_t recordingId, const std::vector<TopicDraft>& topics);
  void deleteTopics(std::int64_t recordingId);
  // The stored topics, or else those of the stored summary's timeline, saved first. Throws
  // notFound for a missing recording.
  std::vector<StoredTopic> backfillTopicsIfNeeded(std::int64_t recordingId);

  // MARK: Orphaned rows (IndexCleanupStore.cpp)

  using OrphanedIndexRows = db::OrphanedIndexRows;
  // Deletes transcript-index and chat rows whose recording is gone; returns how many went.
  OrphanedIndexRows healOrphanedIndexRows();
  std::set<std::int64_t> existingRecordingIds();

  // ---- end of content stores ----

  // ---- Transcript search, sidecar sync and restore, video-mux bookkeeping ----
  // (declared here by their own files; `syncRecordingSidecar` must be called without the lock held)

  // MARK: Transcript search (TranscriptSearch.cpp)

  using RecordingSearchHit = db::RecordingSearchHit;
  using SegmentSearchHit = db::SegmentSearchHit;
  using ScoredRecording = db::ScoredRecording;

  // The words of a query or text that the word searches use: lower-cased runs of letters, marks
  // and digits of at least two characters, stop words dropped unless nothing else is left.
  static std::vector<std::string> extractSearchTokens(std::string_view text);
  // The word searches look for at most this many distinct words of a query, the first ones it
  // names; the rest are ignored (an expression of one term a word would exceed SQLite's limits).
  static constexpr std::size_t maxQueryTerms = 64;
  // Recordings by full-text relevance, best first. Never throws a database error: a failing search
  // is logged and returns what it found.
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

  // MARK: Sidecar sync, restore and rename (RecordingSidecarSync.cpp)

  // Rewrites the recording's sidecar from its rows. Never throws; failures are logged and leave the
  // previous file. A sidecar of a newer format is left alone; an unreadable one is set aside first.
  // Must be called without the manager's lock held.
  void syncRecordingSidecar(std::int64_t recordingId) noexcept;
  // Writes the sidecar's facts into the recording's rows (only into empty ones when fillGapsOnly),
  // then rewrites the sidecar when that is safe. Throws notFound, initializationFailed or the
  // database error; writes of earlier steps stay.
  void restoreRecording(const RecordingSidecar& sidecar, std::int64_t recordingId, bool fillGapsOnly);
  // Moves the sidecar along with a renamed audio file, then rewrites it. Never throws. Called after
  // the row holds the new audio path, without the manager's lock held.
  void renameRecordingSidecar(std::int64_t recordingId, const std::filesystem::path& from,
                              const std::filesystem::path& to) noexcept;
  // Writes the sidecar of every recording whose audio file is there without one (a run killed
  // between a new row's commit and its sidecar's write leaves that); gives how many it wrote.
  // Never throws. Must be called without the manager's lock held.
  int writeMissingSidecars() noexcept;

 private:
  struct SidecarRowValues {
    std::filesystem::path fileURL;
    std::optional<std::string> appName;
    std::optional<std::string> meetingPlatform;
    std::optional<double> audioLeadTime;
  };
  std::optional<SidecarRowValues> sidecarRowValuesLocked(const Held& held, std::int64_t recordingId);
  // A statement prepared once per connection and reused by a read that runs often; `owner` is
  // the connection it was prepared on. Used with the manager's lock held.
  struct CachedStatement {
    const void* owner = nullptr;  // the connection it was prepared on
    std::unique_ptr<platform::sqlite::Statement> statement;
  };
  platform::sqlite::Statement& cachedStatementLocked(const Held& held, CachedStatement& slot, std::string_view sql);
  CachedStatement recordingById_;  // read by each MCP tool call that names a recording and per search hit
  // The sync itself; expects sidecarMutex_ held (and the manager's lock not held).
  void syncRecordingSidecarHoldingSidecarLock(std::int64_t recordingId);
  // Serializes whole sidecar syncs so that file work runs outside the manager's lock and a sync
  // that read older rows never writes after one that read newer rows. Taken before mutex_, never
  // while holding it.
  std::mutex sidecarMutex_;

 public:
  // ---- end of transcript search, sidecar and mux block ----

  // ---- Media and voice stores, key details and library search (storesb) ----

  using SlideAppearance = db::SlideAppearance;
  using CropRect = db::CropRect;

  // MARK: Key detail store (KeyDetailStore.cpp)

  using KeyDetailRecord = db::KeyDetailRecord;
  using StoredKeyDetail = db::StoredKeyDetail;
  using KeyDetailState = db::KeyDetailState;

  // Replaces the recording's key details and state in one transaction, but only while the recording
  // exists and its screens and slides still give `sourceSignature`; returns whether it wrote.
  bool replaceKeyDetails(std::int64_t recordingId, int version, bool aiNamed, const std::string& sourceSignature,
                         const std::vector<KeyDetailRecord>& details);
  // Ordered by ordinal, then row id. Unreadable rows are skipped.
  std::vector<StoredKeyDetail> keyDetails(std::int64_t recordingId);
  std::optional<KeyDetailState> keyDetailState(std::int64_t recordingId);
  // The distinct values of every recording's key details whose kind is one of `kinds`.
  std::vector<std::string> keyDetailValues(const std::vector<std::string>& kinds);
  // "s<captures>:<largest capture id>|d<slides>:<largest slide id>", computed now.
  std::string keyDetailSourceSignature(std::int64_t recordingId);
  // Recordings with screens or slides whose key details are missing, of another version or not
  // named by a model; newest id first.
  std::vector<std::int64_t> recordingIdsNeedingKeyDetails(int version);

  // MARK: Slide store (SlideStore.cpp)

  using SlideExtractionPhase = db::SlideExtractionPhase;
  static const SlideExtractionPhase allSlideExtractionPhases[2];  // every value, in declaration order
  static std::string_view rawValue(SlideExtractionPhase phase);
  static std::optional<SlideExtractionPhase> slideExtractionPhase(std::string_view rawValue);

  using SlideExtractionState = db::SlideExtractionState;
  using SlideRecord = db::SlideRecord;
  using StoredSlide = db::StoredSlide;

  // MARK: Screen capture store (ScreenCaptureStore.cpp)

  using ScreenCaptureRecord = db::ScreenCaptureRecord;
  using StoredScreenCapture = db::StoredScreenCapture;
  using ScreenCaptureRanking = db::ScreenCaptureRanking;

  std::optional<SlideExtractionState> slideExtractionState(std::int64_t recordingId);
  // Ordered by ordinal, then id; each with its appearances by start.
  std::vector<StoredSlide> slides(std::int64_t recordingId);
  std::set<std::int64_t> recordingIdsWithSlides();
  // Replaces the recording's whole extraction result (state, slides, key screens; its key details
  // go too) in one transaction. False when the recording is gone. A picture file name that is
  // empty, holds "/" or "..", or starts with "." throws invalidArgument before anything is written.
  bool replaceSlides(std::int64_t recordingId, const SlideExtractionState& state, const std::vector<SlideRecord>& slides,
                     const std::vector<ScreenCaptureRecord>& screens);
  // Marks the state failed, keeping the stored result. False when the recording is gone.
  bool markSlideExtractionFailed(std::int64_t recordingId, const SlideExtractionState& state);
  void deleteSlides(std::int64_t recordingId);

  // Ordered by ordinal, then id; each with its appearances by start.
  std::vector<StoredScreenCapture> screenCaptures(std::int64_t recordingId);
  std::set<std::int64_t> recordingIdsWithScreenCaptures();
  // Newest recording id first.
  std::vector<std::int64_t> recordingIdsWithUnlabelledFeaturedScreens();
  // Returns the number of captures of this recording whose score or featured flag changed.
  int updateScreenCaptureRanking(std::int64_t recordingId, const std::vector<ScreenCaptureRanking>& rankings);
  // An entry without a label clears it. Returns the number of captures whose label changed.
  int updateScreenCaptureLabels(std::int64_t recordingId,
                                const std::map<std::int64_t, std::optional<std::string>>& labels);

  // MARK: Frame index store (FrameIndexStore.cpp)

  using FrameIndexPhase = db::FrameIndexPhase;
  static const FrameIndexPhase allFrameIndexPhases[5];  // every value, in declaration order
  static std::string_view rawValue(FrameIndexPhase phase);
  static std::optional<FrameIndexPhase> frameIndexPhase(std::string_view rawValue);

  using FrameIndexState = db::FrameIndexState;
  using IndexedFrame = db::IndexedFrame;
  using FrameTextHit = db::FrameTextHit;
  using FrameVector = db::FrameVector;
  using FrameVectorInput = db::FrameVectorInput;
  using FrameWriteResult = db::FrameWriteResult;
  // Frame text row ids are recordingId * frameTextRowsPerRecording + t_ms.
  static constexpr std::int64_t frameTextRowsPerRecording = 100000000;

  std::optional<FrameIndexState> frameIndexState(std::int64_t recordingId);
  std::vector<FrameIndexState> allFrameIndexStates();  // by recording id
  // Resumes an unfinished pass over the same video and pipeline, or starts afresh.
  FrameWriteResult beginFrameIndex(std::int64_t recordingId, int pipelineVersion, std::int64_t videoSize,
                                   double videoModificationTime, std::int64_t durationMs, bool reset);
  // Stores one kept frame with its text (and vector) and advances the journal, all or nothing.
  // A time outside 0...99,999,999 ms throws invalidArgument. A changed fraction that is not finite
  // is stored as 0.
  FrameWriteResult commitIndexedFrame(const IndexedFrame& frame, const std::string& text,
                                      const std::optional<FrameVectorInput>& vector, std::int64_t cursorMs,
                                      int sampledCount, int keptCount);
  FrameWriteResult checkpointFrameIndex(std::int64_t recordingId, std::int64_t cursorMs, int sampledCount);
  FrameWriteResult finishFrameIndex(std::int64_t recordingId, std::int64_t durationMs,
                                    const std::optional<std::string>& visualModelID);
  void setFrameIndexPhase(std::int64_t recordingId, FrameIndexPhase phase, const std::optional<std::string>& lastError,
                          bool countsAsFailure);
  std::optional<IndexedFrame> lastIndexedFrame(std::int64_t recordingId);
  std::vector<IndexedFrame> indexedFrames(std::int64_t recordingId);  // by time
  FrameWriteResult saveFrameVector(std::int64_t recordingId, std::int64_t timeMs, const std::string& modelID,
                                   const std::vector<float>& values);
  std::vector<FrameVector> frameVectors(std::int64_t recordingId, const std::string& modelID);
  std::vector<IndexedFrame> framesMissingVector(std::int64_t recordingId, const std::string& modelID);
  void deleteFrameVectors(std::int64_t recordingId, const std::optional<std::string>& exceptModelID);
  void deleteFrameVectorsEverywhere(const std::optional<std::string>& exceptModelID);
  void setFrameIndexVisualModel(std::int64_t recordingId, const std::optional<std::string>& modelID);
  // `matchExpression` is an FTS5 expression whose terms were quoted with platform::sqlite::quoteFtsToken.
  // `limit` is clamped to maxSearchLimit.
  std::vector<FrameTextHit> searchFrameText(std::int64_t recordingId, const std::string& matchExpression, int limit);
  void deleteFrameIndex(std::int64_t recordingId);
  void deleteAllFrameIndexes();
  // The text without the snippet markers U+E000 and U+E001.
  static std::string storableFrameText(std::string_view text);

  // MARK: Voice profile store (VoiceProfileStore.cpp)

  using VoiceSampleSource = db::VoiceSampleSource;
  static const VoiceSampleSource allVoiceSampleSources[3];  // every value, in declaration order
  static std::string_view rawValue(VoiceSampleSource source);
  static std::optional<VoiceSampleSource> voiceSampleSource(std::string_view rawValue);
  using VoiceSampleTrack = db::VoiceSampleTrack;
  static const VoiceSampleTrack allVoiceSampleTracks[2];  // every value, in declaration order
  static std::string_view rawValue(VoiceSampleTrack track);
  static std::optional<VoiceSampleTrack> voiceSampleTrack(std::string_view rawValue);

  using VoiceClip = db::VoiceClip;
  using VoiceProfileRow = db::VoiceProfileRow;
  using VoiceSampleRow = db::VoiceSampleRow;
  using VoiceProfileUsage = db::VoiceProfileUsage;

  // Name keys are stored and compared in Unicode NFC, so canonically equivalent keys are one key.
  // An empty key throws invalidArgument before anything is read.
  std::int64_t upsertVoiceProfile(const std::string& name, const std::string& nameKey, Date now);
  std::int64_t upsertSelfVoiceProfile(const std::string& name, const std::string& nameKey, Date now);
  std::optional<VoiceProfileRow> selfVoiceProfile();
  // Ordered by name without regard to case, then id.
  std::vector<VoiceProfileRow> voiceProfiles();
  std::optional<VoiceProfileRow> voiceProfile(const std::string& nameKey);
  // Returns the id of the profile that carries the name afterwards (another profile's when the key
  // was taken: this one is merged into it).
  std::int64_t renameVoiceProfile(std::int64_t id, const std::string& name, const std::string& nameKey,
                                  int maxSamplesPerProfile, Date now);
  void mergeVoiceProfiles(std::int64_t from, std::int64_t into, int maxSamplesPerProfile, Date now);
  void deleteVoiceProfile(std::int64_t id);
  void deleteAllVoiceProfiles();
  // Replaces the profile's sample of that recording and evicts down to the cap. No id when the
  // recording or the profile is gone. A speech length that is not finite is stored as 0; a clip
  // with a bound that is not finite is stored as no clip.
  std::optional<std::int64_t> addVoiceSample(std::int64_t profileId, std::int64_t recordingId,
                                             const std::vector<std::byte>& embedding, double speechSeconds,
                                             VoiceSampleSource source, const std::optional<std::string>& platform,
                                             const std::string& modelId, int maxSamplesPerProfile,
                                             VoiceSampleTrack track, std::optional<VoiceClip> clip, Date now);
  // Both ordered by profile, creation time and id.
  std::vector<VoiceSampleRow> voiceSamples(const std::string& modelId);
  std::vector<VoiceSampleRow> voiceSamples(std::int64_t profileId);
  void removeVoiceSamples(std::int64_t profileId, std::int64_t recordingId);
  // True when the profile went with its last sample.
  bool deleteVoiceSample(std::int64_t id);
  std::map<std::int64_t, VoiceProfileUsage> voiceProfileUsage();

  // MARK: Voice cluster store (VoiceClusterStore.cpp)

  using VoiceClusterKind = db::VoiceClusterKind;
  static const VoiceClusterKind allVoiceClusterKinds[2];  // every value, in declaration order
  static std::string_view rawValue(VoiceClusterKind kind);
  static std::optional<VoiceClusterKind> voiceClusterKind(std::string_view rawValue);

  using VoiceClusterRow = db::VoiceClusterRow;
  using VoiceRejectionRow = db::VoiceRejectionRow;
  using VoiceLineChange = db::VoiceLineChange;
  using VoiceNamedRecording = db::VoiceNamedRecording;
  static constexpr std::string_view transcriptSpeakersDidChange = "Murmory.transcriptSpeakersDidChange";

  void replaceVoiceClusters(std::int64_t recordingId, const std::vector<VoiceClusterRow>& clusters, Date now);
  // Both ordered by recording id, then cluster key.
  std::vector<VoiceClusterRow> voiceClusters(std::int64_t recordingId, const std::string& modelId);
  std::vector<VoiceClusterRow> voiceClusters(const std::string& modelId);
  std::set<std::int64_t> recordingIdsWithVoiceClusters(const std::string& modelId);
  // Deletes the clusters of every other model; returns how many.
  int deleteVoiceClusters(const std::string& otherThanModelId);
  void addVoiceRejection(std::int64_t recordingId, std::int64_t profileId, const std::optional<std::string>& clusterKey,
                         const std::optional<std::vector<std::byte>>& embedding,
                         const std::optional<std::string>& modelId, Date now);
  std::vector<VoiceRejectionRow> voiceRejections(std::int64_t recordingId);
  // Applies guarded line changes to lines of this recording only, logging each under `runId`;
  // returns the number of lines changed.
  int applyVoiceLineChanges(std::int64_t recordingId, const std::string& runId,
                            const std::vector<VoiceLineChange>& changes, Date now);
  std::optional<std::string> latestVoiceRelabelRunId();
  // Restores the lines of the run that nobody changed since; returns lines restored per recording.
  std::map<std::int64_t, int> undoVoiceRelabelRun(const std::string& runId, Date now);
  std::optional<Date> speakersChangedAt(std::int64_t recordingId);
  // Highest recording id first.
  std::vector<VoiceNamedRecording> voiceNamedRecordings(std::int64_t profileId);

  // MARK: Unified search store (UnifiedSearchStore.cpp)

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
  // `titleWeight` weighs the title column against the text; a weight that is not positive and
  // finite counts as 1.
  std::vector<SlideTextHit> searchSlideText(const std::string& matchExpression, int limit, int perRecordingLimit,
                                            double titleWeight);
  std::vector<ScreenCaptureTextHit> searchScreenCaptureText(const std::string& matchExpression, int limit,
                                                            int perRecordingLimit, double titleWeight);
  // Only recordings whose frame index is ready take part.
  std::vector<LibraryFrameTextHit> searchFrameTextAcrossLibrary(const std::string& matchExpression, int limit,
                                                                int perRecordingLimit);
  // Every speaker and participant name of existing recordings, as stored.
  std::vector<std::string> knownPersonNames();
  // Where any of the people spoke in any of the recordings; names match exactly. By recording, then start.
  std::vector<SpeechSpan> speechSpans(const std::vector<std::string>& names, const std::vector<std::int64_t>& recordingIds);
  std::set<std::int64_t> recordingsWithPeople(const std::vector<std::string>& names,
                                              const std::vector<std::int64_t>& recordingIds);
  // Found recordings only; no value where none is stored.
  std::map<std::int64_t, std::optional<double>> audioLeadTimes(const std::vector<std::int64_t>& recordingIds);

  // ---- end of media and voice stores, key details and library search (storesb) ----

 private:
  // MARK: Locking and the connection

  // Takes the manager's lock until the returned proof goes out of scope; every `...Locked` member
  // takes that proof and every static `(…, Connection&)` routine is reached through it.
  Held lock() const { return Held(mutex_); }
  // The open connection, to a caller holding this manager's lock (a proof of another manager's is a
  // logic_error); initializationFailed when there is none.
  Connection& connection(const Held& held);

  // MARK: Readers
  // Reads that may take long (the library searches, listings of the whole library) run on
  // read-only connections of their own: the library keeps a write-ahead log, so a reader sees what
  // was committed when its statement began and never holds up a save, and the manager's lock stays
  // free for the writes. Several readers read side by side.
  struct ReaderConnection;  // a pooled connection with the statements prepared on it
  class Reader {
   public:
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();
    Connection& connection();
    // The statement of `sql`, prepared once per connection and kept; the caller resets it after use
    // (ResetAfterUse) so that it holds no read open between uses.
    platform::sqlite::Statement& statement(std::string_view sql);

   private:
    friend class DatabaseManager;
    Reader(DatabaseManager& manager, std::unique_ptr<ReaderConnection> pooled, std::unique_ptr<Held> held,
           ReaderConnection& reader);
    DatabaseManager& manager_;
    std::unique_ptr<ReaderConnection> pooled_;  // a reader of the pool, handed back at the end
    std::unique_ptr<Held> held_;                // or, for a database in memory, the main connection's lock
    ReaderConnection* reader_;
  };
  // The four sources of a library search, and the parts of the two large ones read beside them.
  static constexpr std::size_t maxReaders = 12;
  // A connection for this thread's read until the lease ends; waits while every reader is in use,
  // never on the manager's lock. initializationFailed when the database is closed.
  Reader reader();
  // A reader when one is idle or another may be opened, without waiting; none otherwise, and
  // always none for a database in memory (its one connection cannot read beside itself).
  std::unique_ptr<Reader> readerIfFree();
  // The connection of readerIfFree(), leased until the last copy of the pointer is let go.
  std::shared_ptr<Connection> spareReaderConnection();
  // A connection of the pool, opened when none is idle and the pool may grow; waits for one to be
  // handed back when `wait`, else gives none.
  std::unique_ptr<ReaderConnection> takeReaderConnection(bool wait);
  // A database in memory (or named by URI) cannot be opened a second time: its readers share the
  // manager's connection and lock.
  bool sharesOneConnection() const;

  // MARK: Sidecar and mux checks of the core operations
  // Removes the sidecar beside a deleted recording's audio file; failures are ignored.
  static void removeSidecarAfterDelete(const std::filesystem::path& audioFile);
  // Whether a mux of this video runs now; its files must keep their names meanwhile.
  static bool isVideoBeingMuxed(const std::filesystem::path& videoFile);
  void reachedTitleChangeStep(TitleChangeStep step);
  // Completes or rolls back the file moves of title changes that a crash interrupted (at open).
  void finishInterruptedFileMoves();

  // MARK: Schema (DatabaseSchema.cpp)
  // Run at open, before the manager is shared.
  static void createTables(Connection& db);
  static void migrateSchema(Connection& db);
  // Runs one statement whose failure must not stop the open: the failure is only logged.
  static void executeOptional(Connection& db, std::string_view sql, std::string_view purpose);
  static void reconcileSearchIndexes(Connection& db);

  // MARK: Internal forms of the core operations
  std::optional<Recording> findRecordingLocked(const Held& held, std::int64_t id);
  // The readable recordings that the SQL `condition` (what follows "FROM recordings") selects, read
  // on a reader; `bind`, when given, binds the condition's parameters.
  std::vector<Recording> listRecordings(std::string_view condition,
                                        const std::function<void(platform::sqlite::Statement&)>& bind = {});
  std::optional<std::filesystem::path> recordingFilePathLocked(const Held& held, std::int64_t id);
  std::int64_t storeTranscript(std::int64_t recordingId, const std::string& fullText,
                               const std::optional<std::string>& language, double processingTime,
                               const std::vector<TranscriptSegment>& segments, bool replacing);
  std::optional<Transcript> getTranscriptLocked(const Held& held, std::int64_t recordingId);
  std::vector<TranscriptSegment> getSegmentsLocked(const Held& held, std::int64_t transcriptId, std::optional<int> limit,
                                                   std::optional<int> offset);
  std::optional<Embedding> getEmbeddingLocked(const Held& held, std::int64_t segmentId);

  // MARK: Index upkeep and library checks (IndexCleanupStore.cpp)
  static void deleteTranscriptRows(std::int64_t recordingId, Connection& db);
  static bool libraryHasSegment(std::int64_t segmentId, Connection& db);
  static bool libraryHasRecording(std::int64_t recordingId, Connection& db);

  // MARK: Meeting roster store (MeetingRosterStore.cpp)
  static void createMeetingRosterTables(Connection& db);
  static void deleteMeetingRosterRows(std::int64_t recordingId, Connection& db);
  bool saveMeetingRosterLocked(const Held& held, std::int64_t recordingId, const MeetingRosterRecord& record);
  std::optional<MeetingRosterRecord> meetingRosterLocked(const Held& held, std::int64_t recordingId);
  void deleteMeetingRosterLocked(const Held& held, std::int64_t recordingId);
  void setRecordingMeetingPlatformLocked(const Held& held, std::int64_t recordingId, const std::string& platform);
  void setRecordingAudioLeadTimeLocked(const Held& held, std::int64_t recordingId, double audioLeadTime);

  // MARK: Calendar event link store (CalendarEventLinkStore.cpp)
  static void createCalendarEventLinkTables(Connection& db);
  bool saveRecordingCalendarEventLocked(const Held& held, std::int64_t recordingId, const RecordingCalendarEvent& event);
  std::optional<RecordingCalendarEvent> recordingCalendarEventLocked(const Held& held, std::int64_t recordingId);
  void deleteRecordingCalendarEventLocked(const Held& held, std::int64_t recordingId);

  // MARK: Action item store (ActionItemStore.cpp)
  static void createActionItemTables(Connection& db);
  static void deleteActionItemRows(std::int64_t recordingId, Connection& db);

  // MARK: Recording notes store (RecordingNoteStore.cpp)
  static void createRecordingNoteTables(Connection& db);
  static void deleteRecordingNoteRows(std::int64_t recordingId, Connection& db);
  // Cancels the recording's note-picture text task and removes its picture folder; never fails.
  void removeRecordingNoteImageFilesLocked(const Held& held, std::int64_t recordingId);

  // MARK: Key detail store (KeyDetailStore.cpp)
  static void createKeyDetailTables(Connection& db);
  static void deleteKeyDetailRows(std::int64_t recordingId, Connection& db);

  // MARK: Frame index store (FrameIndexStore.cpp)
  static void createFrameIndexTables(Connection& db);
  static void deleteFrameIndexRows(std::int64_t recordingId, Connection& db);

  // MARK: Slide and screen capture stores (SlideStore.cpp, ScreenCaptureStore.cpp)
  static void createSlideTables(Connection& db);
  static void deleteSlideRows(std::int64_t recordingId, Connection& db);
  static void createScreenCaptureTables(Connection& db);
  static void migrateScreenCaptureTables(Connection& db);
  static void deleteScreenCaptureRows(std::int64_t recordingId, Connection& db);

  // MARK: Voice stores (VoiceProfileStore.cpp, VoiceClusterStore.cpp)
  static void createVoiceProfileTables(Connection& db);
  static void migrateVoiceProfileTables(Connection& db);
  static void deleteVoiceSampleRows(std::int64_t recordingId, Connection& db);
  static void createVoiceClusterTables(Connection& db);
  static void migrateVoiceClusterTables(Connection& db);
  static void deleteVoiceClusterRows(std::int64_t recordingId, Connection& db);
  static void resetVoiceClusterRows(std::int64_t recordingId, Connection& db);
  // Inserts one voice rejection (absent values as NULL) and logs it.
  static void insertVoiceRejectionRow(Connection& db, std::int64_t recordingId, std::int64_t profileId,
                                      const std::optional<std::string>& clusterKey,
                                      const std::optional<std::vector<std::byte>>& embedding,
                                      const std::optional<std::string>& modelId, Date now);

  // ---- Content stores (internal forms) ----
  static std::vector<ActionItemRow> actionItemRows(std::int64_t recordingId, Connection& db);
  enum class NoteImageFilter { recording, note };
  std::vector<RecordingNoteImageRow> noteImagesLocked(const Held& held, NoteImageFilter filter, std::int64_t id);
  std::vector<RecordingNoteRow> recordingNotesLocked(const Held& held, std::int64_t recordingId);
  // Starts a background reading of the recording's unread pictures unless one is running.
  void startNoteImageTextRecognitionLocked(const Held& held, std::int64_t recordingId);
  NoteImageTextTask startNoteImageTextReadingLocked(const Held& held, std::int64_t recordingId);
  std::shared_ptr<platform::TextRecognizer> noteImageTextRecognizerLocked(const Held& held);
  // The reading itself; takes the lock only around its database steps.
  void readPendingNoteImageText(std::int64_t recordingId, const NoteImageTextTask& task);
  // Cancels every reading and waits for their threads; called without the lock held.
  void stopNoteImageTextReadings();
  std::vector<StoredTopic> topicsLocked(const Held& held, std::int64_t recordingId);
  bool replaceTopicsLocked(const Held& held, std::int64_t recordingId, const std::vector<TopicDraft>& topics);
  static OrphanedIndexRows orphanedIndexRows(Connection& db);

  struct NoteImageTextThread;  // Database/Internal/NoteImageTextThread.h
  std::shared_ptr<platform::TextRecognizer> noteImageTextRecognizer_;
  std::vector<NoteImageTextThread> noteImageTextThreads_;
  // ---- end of content stores (internal forms) ----

  // ---- Internal forms of the media stores (storesb) ----
  // Writes the key screens inside the caller's transaction (replaceSlides); nothing for none.
  static void insertScreenCaptureRows(const std::vector<ScreenCaptureRecord>& screens, std::int64_t recordingId,
                                      Connection& db);
  // ---- end of internal forms of the media stores (storesb) ----

  // MARK: State
  mutable std::mutex mutex_;
  std::function<void(TitleChangeStep)> titleChangeHook_;
  std::filesystem::path databasePath_;
  std::unique_ptr<Connection> db_;
  // The reader of a database in memory: the main connection with statements of its own.
  std::unique_ptr<ReaderConnection> sharedReader_;  // REQUIRES: mutex_ held
  std::mutex readersMutex_;
  std::condition_variable readerReturned_;
  std::vector<std::unique_ptr<ReaderConnection>> idleReaders_;  // REQUIRES: readersMutex_ held
  std::size_t openReaders_ = 0;                                  // REQUIRES: readersMutex_ held
  bool closed_ = false;                                          // REQUIRES: readersMutex_ held
  std::function<void()> readHook_;                               // REQUIRES: readersMutex_ held
  std::filesystem::path noteImagesRoot_;
  // The running note-picture text reading of each recording.
  std::map<std::int64_t, NoteImageTextTask> noteImageTextTasks_;
};

}  // namespace murmory::db
