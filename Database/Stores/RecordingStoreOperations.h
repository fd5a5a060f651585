#pragma once
// Recordings, their titles, transcripts, segments, speaker names, embeddings and chat history.
// DatabaseManager's part for them: the manager derives from this class, and its operations are safe
// from any thread as the manager's are. A caller includes Database/RecordingStore.h, which brings
// the manager and the records these operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class RecordingStore : public virtual DatabaseCore {
 public:
  using Recording = db::Recording;
  using Transcript = db::Transcript;
  using TranscriptSegment = db::TranscriptSegment;
  using SegmentSpan = db::SegmentSpan;
  using Embedding = db::Embedding;
  using RecordingEmbeddingText = db::RecordingEmbeddingText;
  using RecordingEmbeddingVector = db::RecordingEmbeddingVector;
  using ChatMessage = db::ChatMessage;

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
  // The audio file's length and size as measured again (a movie that was still written when it was
  // imported); a missing id changes nothing.
  void updateRecordingMeasure(std::int64_t id, double duration, std::int64_t fileSize);
  void saveSummary(std::int64_t recordingId, const std::string& summary,
                   const std::optional<std::string>& templateId);
  void saveActionItems(std::int64_t recordingId, const std::string& actionItems);
  // The same saves by the automatic generation, which keep in the same step the transcript the text
  // was made from: a generation cut short after storing a part does not make it again for that
  // transcript, and a new transcript (a new id: ids are never reused) makes everything again.
  void saveSummary(std::int64_t recordingId, const std::string& summary,
                   const std::optional<std::string>& templateId, std::int64_t madeFromTranscriptId);
  void saveActionItems(std::int64_t recordingId, const std::string& actionItems, std::int64_t madeFromTranscriptId);
  // The transcripts the stored summary and action items were generated from; none where a part was
  // generated for no transcript yet (or was generated before the library kept this).
  struct GeneratedFrom {
    std::optional<std::int64_t> summary;
    std::optional<std::int64_t> actionItems;
  };
  GeneratedFrom generatedFrom(std::int64_t recordingId);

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

 private:
  void storeSummary(std::int64_t recordingId, const std::string& summary, const std::optional<std::string>& templateId,
                    std::optional<std::int64_t> madeFromTranscriptId);
  void storeActionItems(std::int64_t recordingId, const std::string& actionItems,
                        std::optional<std::int64_t> madeFromTranscriptId);
  bool changeTitle(std::int64_t recordingId, const std::string& newTitle, const std::string* expectedTitle);
  std::int64_t storeTranscript(std::int64_t recordingId, const std::string& fullText,
                               const std::optional<std::string>& language, double processingTime,
                               const std::vector<TranscriptSegment>& segments, bool replacing);

 protected:
  RecordingStore() = default;
};

}  // namespace murmory::db
