#pragma once
// The one owner of the recordings database: opens, creates and migrates it, and serves every read
// and write of recordings, transcripts, segments, embeddings, chat history and the stores that hang
// off a recording.
//
// Thread safety: every public method is safe to call from any thread without outside locking. The
// manager serializes its work behind one private mutex; public methods take it and call the
// unlocked internal forms (`...Locked`, and the static `...(recordingId, db)` table routines), which
// expect the mutex to be held and never take it themselves. An operation that ends with a sidecar
// rewrite commits its rows, releases the mutex and only then calls `syncRecordingSidecar`, so other
// callers may run in between, exactly as they may between two separate calls.
#include <chrono>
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
#include <thread>
#include <vector>

#include "Database/RecordingNoteImageText.h"
#include "Database/RecordingNoteStore.h"
#include "Database/RecordingSidecar.h"
#include "Platform/Error.h"
#include "Platform/Sqlite.h"
#include "Platform/TextRecognizer.h"
#include "Platform/TimeUtil.h"

namespace murmory::db {

enum class DatabaseErrorCode { initializationFailed, insertFailed, queryFailed, notFound };

class DatabaseError : public platform::TypedError<DatabaseErrorCode> {
 public:
  explicit DatabaseError(DatabaseErrorCode code);
};

class DatabaseManager {
 public:
  using Connection = platform::sqlite::Connection;
  using Date = platform::Date;

  // MARK: Records

  struct Recording {
    std::int64_t id = 0;
    std::string title;
    Date date;
    double duration = 0;
    std::filesystem::path fileURL;  // the audio file
    std::int64_t fileSize = 0;      // bytes
    std::optional<std::string> appName;
    bool hasTranscript = false;
    bool isFavorite = false;
    std::optional<std::string> summary;
    std::optional<std::string> actionItems;
    std::optional<std::string> summaryTemplateId;
    bool operator==(const Recording&) const = default;
  };

  struct Transcript {
    std::int64_t id = 0;
    std::int64_t recordingId = 0;
    std::string fullText;
    std::optional<std::string> language;
    double processingTime = 0;
    Date createdAt;
    bool operator==(const Transcript&) const = default;
  };

  struct TranscriptSegment {
    std::int64_t id = 0;
    std::int64_t transcriptId = 0;
    double startTime = 0;  // seconds from the start of the recording
    double endTime = 0;
    std::string text;
    std::string speaker;  // the name shown
    float confidence = 0;
    std::optional<std::string> speakerId;  // voice cluster key within the recording
    std::optional<int> channel;
    std::optional<std::string> rawSpeaker;  // the attribution's label before any naming
    std::optional<std::string> nameSource;  // "roster", "user", "voice" or "llm"
    std::optional<std::int64_t> voiceProfileId;
    std::optional<std::string> fallbackSpeaker;
    std::optional<double> voiceScore;
    bool operator==(const TranscriptSegment&) const = default;
  };

  struct SegmentSpan {
    double startTime = 0;
    double endTime = 0;
    std::string speaker;
    bool operator==(const SegmentSpan&) const = default;
  };

  struct Embedding {
    std::int64_t id = 0;
    std::int64_t segmentId = 0;
    std::vector<float> vector;
    std::string model;
    Date createdAt;
    bool operator==(const Embedding&) const = default;
  };

  struct RecordingEmbeddingText {
    std::string text;
    std::vector<float> vector;
    bool operator==(const RecordingEmbeddingText&) const = default;
  };

  struct RecordingEmbeddingVector {
    std::int64_t recordingId = 0;
    std::vector<float> vector;
    bool operator==(const RecordingEmbeddingVector&) const = default;
  };

  struct ChatMessage {
    std::int64_t id = 0;
    std::string sessionId;
    std::optional<std::int64_t> recordingId;
    std::string role;
    std::string content;
    std::optional<std::vector<std::int64_t>> citations;
    Date timestamp;
    bool operator==(const ChatMessage&) const = default;
  };

  // Meeting roster (stored per recording; mirrored in the sidecar).
  struct MeetingParticipantRow {
    std::string name;
    std::string role;
    bool isSelf = false;
    bool isPhone = false;
    double firstSeen = 0;
    double lastSeen = 0;
    bool operator==(const MeetingParticipantRow&) const = default;
  };
  struct MeetingRosterEventRow {
    double time = 0;
    std::string kind;
    std::string name;
    bool operator==(const MeetingRosterEventRow&) const = default;
  };
  struct MeetingSpeakingIntervalRow {
    std::string name;
    double start = 0;
    double end = 0;
    bool operator==(const MeetingSpeakingIntervalRow&) const = default;
  };
  struct MeetingRosterRecord {
    std::string platform;
    std::string source;
    double coverage = 0;
    std::vector<MeetingParticipantRow> participants;
    std::vector<MeetingRosterEventRow> events;
    std::vector<MeetingSpeakingIntervalRow> speakingIntervals;
    bool operator==(const MeetingRosterRecord&) const = default;
  };

  // Calendar link (one per recording; mirrored in the sidecar).
  enum class CalendarEventLinkKind { join, time };
  static std::string_view rawValue(CalendarEventLinkKind kind);
  static std::optional<CalendarEventLinkKind> calendarEventLinkKind(std::string_view rawValue);

  struct RecordingCalendarEvent {
    std::string calendarItemID;
    std::optional<std::string> externalID;
    Date occurrenceStart;
    std::string title;
    std::optional<std::string> notesExcerpt;
    std::string attendeesJSON;
    std::optional<std::string> organizer;
    bool organizerIsCurrentUser = false;
    std::string platform;
    CalendarEventLinkKind linkedBy = CalendarEventLinkKind::join;
    Date createdAt;
    bool operator==(const RecordingCalendarEvent&) const = default;
  };
  static constexpr std::size_t maxCalendarNotesLength = 1000;  // user-perceived characters

  // MARK: Opening

  // The process-wide manager on the default database ("larkwell.db" in the application-support
  // folder). The first successful call opens it; concurrent first calls open once and share the
  // result. A failed open leaves nothing behind, so the next call tries again.
  // Throws DatabaseError::initializationFailed.
  static std::shared_ptr<DatabaseManager> shared();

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
  // Removes the recording and every row any store keeps for it in one transaction, then its note
  // pictures and sidecar. The audio and video files are the caller's business.
  void deleteRecording(std::int64_t id);
  bool toggleFavorite(std::int64_t id);  // the new value; notFound
  void saveSummary(std::int64_t recordingId, const std::string& summary,
                   const std::optional<std::string>& templateId);
  void saveActionItems(std::int64_t recordingId, const std::string& actionItems);

  // MARK: Titles

  // Stores the title and renames the recording's audio file and video after it where that is safe.
  // Never replaces a file of another recording. Throws notFound, or the database error when the
  // row update fails (files already moved are moved back first). File problems never throw.
  void updateTitle(std::int64_t recordingId, const std::string& newTitle);

  // MARK: Transcripts

  // Returns the new transcript id. Throws notFound when the recording no longer exists (nothing is
  // written) and insertFailed when writing fails (nothing is kept).
  std::int64_t saveTranscript(std::int64_t recordingId, const std::string& fullText,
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

  struct ActionItemRow {
    std::int64_t id = 0;
    std::int64_t recordingId = 0;
    int position = 0;  // 0-based place in the recording's list
    std::string text;
    std::optional<std::string> owner;
    std::optional<std::string> due;
    std::string status;                // "open", "done" or "dismissed"
    std::optional<bool> mineOverride;  // absent: follows the owner
    std::optional<Date> completedAt;
    std::string matchKey;
    bool fromEarlierExtraction = false;
    bool operator==(const ActionItemRow&) const = default;
  };
  struct ActionItemMeetingRow {
    ActionItemRow item;
    std::string recordingTitle;
    Date recordingDate;
    std::optional<std::string> appName;
    bool operator==(const ActionItemMeetingRow&) const = default;
  };
  struct ActionItemSetInfo {
    std::string sourceHash;
    int parserVersion = 0;
    bool operator==(const ActionItemSetInfo&) const = default;
  };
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

  struct RecordingMeetingInfo {
    std::optional<std::string> meetingPlatform;
    std::optional<double> audioLeadTime;
    bool operator==(const RecordingMeetingInfo&) const = default;
  };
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

  // MARK: Topic store (TopicStore.cpp)

  struct TopicDraft {
    std::string title;
    double startTime = 0;  // seconds on the audio clock
    double endTime = 0;
    bool operator==(const TopicDraft&) const = default;
  };
  struct StoredTopic {
    std::int64_t id = 0;
    std::int64_t recordingId = 0;
    int ordinal = 0;
    std::string title;
    double startTime = 0;
    double endTime = 0;
    bool operator==(const StoredTopic&) const = default;
  };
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

  struct OrphanedIndexRows {
    int transcripts = 0;
    int segments = 0;
    int segmentVectors = 0;
    int recordingVectors = 0;
    int searchRows = 0;
    int chatMessages = 0;
    int total() const { return transcripts + segments + segmentVectors + recordingVectors + searchRows + chatMessages; }
    bool isEmpty() const { return total() == 0; }
    bool operator==(const OrphanedIndexRows&) const = default;
  };
  // Deletes transcript-index and chat rows whose recording is gone; returns how many went.
  OrphanedIndexRows healOrphanedIndexRows();
  std::set<std::int64_t> existingRecordingIds();

  // ---- end of content stores ----

  // ---- Transcript search, sidecar sync and restore, video-mux bookkeeping ----
  // (declared here by their own files; `syncRecordingSidecar` must be called without the lock held)

  // MARK: Transcript search (TranscriptSearch.cpp)

  // A recording found by the word searches; matchCount is a scaled relevance for the index search
  // and a capped number of segments for the unindexed one.
  struct RecordingSearchHit {
    std::int64_t recordingId = 0;
    int matchCount = 0;
    bool operator==(const RecordingSearchHit&) const = default;
  };
  struct SegmentSearchHit {
    std::string text;
    std::optional<std::string> speaker;
    double startTime = 0;
    std::int64_t recordingId = 0;
    double endTime = 0;
    std::int64_t segmentId = 0;
    bool operator==(const SegmentSearchHit&) const = default;
  };
  struct ScoredRecording {
    Recording recording;
    float score = 0;
    bool operator==(const ScoredRecording&) const = default;
  };

  // The words of a query or text that the word searches use: lower-cased runs of letters, marks
  // and digits of at least two characters, stop words dropped unless nothing else is left.
  static std::vector<std::string> extractSearchTokens(std::string_view text);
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

 private:
  struct SidecarRowValues {
    std::filesystem::path fileURL;
    std::optional<std::string> appName;
    std::optional<std::string> meetingPlatform;
    std::optional<double> audioLeadTime;
  };
  std::optional<SidecarRowValues> sidecarRowValuesLocked(std::int64_t recordingId);
  // The sync itself; expects sidecarMutex_ held (and the manager's lock not held).
  void syncRecordingSidecarHoldingSidecarLock(std::int64_t recordingId);
  // Serializes whole sidecar syncs so that file work runs outside the manager's lock and a sync
  // that read older rows never writes after one that read newer rows. Taken before mutex_, never
  // while holding it.
  std::mutex sidecarMutex_;

 public:
  // ---- end of transcript search, sidecar and mux block ----

 private:
  // MARK: Locking and the connection

  // Holds the manager's lock; every `...Locked` member and every static `(…, Connection&)` routine
  // expects it held.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }
  // The open connection; initializationFailed when there is none.
  Connection& connection();

  // MARK: Sidecar and mux checks of the core operations
  // Removes the sidecar beside a deleted recording's audio file; failures are ignored.
  static void removeSidecarAfterDelete(const std::filesystem::path& audioFile);
  // Whether a mux of this video runs now; its files must keep their names meanwhile.
  static bool isVideoBeingMuxed(const std::filesystem::path& videoFile);

  // MARK: Schema (DatabaseSchema.cpp)
  void createTables();
  void migrateSchema();
  // Runs one statement whose failure must not stop the open: the failure is only logged.
  static void executeOptional(Connection& db, std::string_view sql, std::string_view purpose);
  static void reconcileSearchIndexes(Connection& db);

  // MARK: Internal forms of the core operations
  std::optional<Recording> findRecordingLocked(std::int64_t id);
  std::vector<Recording> getAllRecordingsLocked();
  std::optional<std::filesystem::path> recordingFilePathLocked(std::int64_t id);
  std::optional<Transcript> getTranscriptLocked(std::int64_t recordingId);
  std::vector<TranscriptSegment> getSegmentsLocked(std::int64_t transcriptId, std::optional<int> limit,
                                                   std::optional<int> offset);
  std::optional<Embedding> getEmbeddingLocked(std::int64_t segmentId);

  // MARK: Index upkeep and library checks (IndexCleanupStore.cpp)
  static void deleteTranscriptRows(std::int64_t recordingId, Connection& db);
  static bool libraryHasSegment(std::int64_t segmentId, Connection& db);
  static bool libraryHasRecording(std::int64_t recordingId, Connection& db);

  // MARK: Meeting roster store (MeetingRosterStore.cpp)
  static void createMeetingRosterTables(Connection& db);
  static void deleteMeetingRosterRows(std::int64_t recordingId, Connection& db);
  bool saveMeetingRosterLocked(std::int64_t recordingId, const MeetingRosterRecord& record);
  std::optional<MeetingRosterRecord> meetingRosterLocked(std::int64_t recordingId);
  void deleteMeetingRosterLocked(std::int64_t recordingId);
  void setRecordingMeetingPlatformLocked(std::int64_t recordingId, const std::string& platform);
  void setRecordingAudioLeadTimeLocked(std::int64_t recordingId, double audioLeadTime);

  // MARK: Calendar event link store (CalendarEventLinkStore.cpp)
  static void createCalendarEventLinkTables(Connection& db);
  bool saveRecordingCalendarEventLocked(std::int64_t recordingId, const RecordingCalendarEvent& event);
  std::optional<RecordingCalendarEvent> recordingCalendarEventLocked(std::int64_t recordingId);
  void deleteRecordingCalendarEventLocked(std::int64_t recordingId);

  // MARK: Action item store (ActionItemStore.cpp)
  static void createActionItemTables(Connection& db);
  static void deleteActionItemRows(std::int64_t recordingId, Connection& db);

  // MARK: Recording notes store (RecordingNoteStore.cpp)
  static void createRecordingNoteTables(Connection& db);
  static void deleteRecordingNoteRows(std::int64_t recordingId, Connection& db);
  // Cancels the recording's note-picture text task and removes its picture folder; never fails.
  void removeRecordingNoteImageFilesLocked(std::int64_t recordingId);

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
  std::vector<RecordingNoteImageRow> noteImagesLocked(NoteImageFilter filter, std::int64_t id);
  std::vector<RecordingNoteRow> recordingNotesLocked(std::int64_t recordingId);
  // Starts a background reading of the recording's unread pictures unless one is running.
  void startNoteImageTextRecognitionLocked(std::int64_t recordingId);
  NoteImageTextTask startNoteImageTextReadingLocked(std::int64_t recordingId);
  std::shared_ptr<platform::TextRecognizer> noteImageTextRecognizerLocked();
  // The reading itself; takes the lock only around its database steps.
  void readPendingNoteImageText(std::int64_t recordingId, const NoteImageTextTask& task);
  // Cancels every reading and waits for their threads; called without the lock held.
  void stopNoteImageTextReadings();
  std::vector<StoredTopic> topicsLocked(std::int64_t recordingId);
  bool replaceTopicsLocked(std::int64_t recordingId, const std::vector<TopicDraft>& topics);
  static OrphanedIndexRows orphanedIndexRows(Connection& db);

  struct NoteImageTextThread {
    NoteImageTextTask task;
    std::thread thread;
  };
  std::shared_ptr<platform::TextRecognizer> noteImageTextRecognizer_;
  std::vector<NoteImageTextThread> noteImageTextThreads_;
  // ---- end of content stores (internal forms) ----

  // MARK: State
  mutable std::mutex mutex_;
  std::filesystem::path databasePath_;
  std::optional<Connection> db_;
  std::filesystem::path noteImagesRoot_;
  // The running note-picture text reading of each recording.
  std::map<std::int64_t, NoteImageTextTask> noteImageTextTasks_;
};

}  // namespace murmory::db
