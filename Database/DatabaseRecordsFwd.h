#pragma once
// Declarations of the record types that DatabaseManager names, so that its header (and those of its
// stores' operations, Database/Stores/) needs none of their definitions. A caller that reads or
// builds a record includes the store header of that record (Database/<Store>Store.h), which brings
// the definition. The scoped enums are declared with the underlying type of their definitions
// (int).

namespace murmory::platform {
class TextRecognizer;
}  // namespace murmory::platform

namespace murmory::db {

// RecordingRecords.h
struct Recording;
struct Transcript;
struct TranscriptSegment;
struct SegmentSpan;
struct Embedding;
struct RecordingEmbeddingText;
struct RecordingEmbeddingVector;
struct ChatMessage;
struct OrphanedIndexRows;

// MeetingRecords.h
struct MeetingParticipantRow;
struct MeetingRosterEventRow;
struct MeetingSpeakingIntervalRow;
struct MeetingRosterRecord;
enum class CalendarEventLinkKind;
struct RecordingCalendarEvent;
struct RecordingMeetingInfo;

// ActionItemRecords.h
struct ActionItemRow;
struct ActionItemMeetingRow;
struct ActionItemSetInfo;

// TopicRecords.h
struct TopicDraft;
struct StoredTopic;

// RecordingNoteRecords.h
struct NewRecordingNote;
struct RecordingNoteImageRow;
struct RecordingNoteRow;

// SearchRecords.h
struct RecordingSearchHit;
struct SegmentSearchHit;
struct ScoredRecording;
struct SegmentMomentHit;
struct SlideTextHit;
struct ScreenCaptureTextHit;
struct LibraryFrameTextHit;
struct SpeechSpan;
enum class MomentIndex;
struct PrefixReach;

// MediaRecords.h
struct SlideAppearance;
struct CropRect;
struct KeyDetailRecord;
struct StoredKeyDetail;
struct KeyDetailState;
enum class SlideExtractionPhase;
struct SlideExtractionState;
struct SlideRecord;
struct StoredSlide;
struct ScreenCaptureRecord;
struct StoredScreenCapture;
struct ScreenCaptureRanking;

// FrameIndexRecords.h
enum class FrameIndexPhase;
struct FrameIndexState;
struct IndexedFrame;
struct FrameTextHit;
struct FrameVector;
struct FrameVectorInput;
enum class FrameWriteResult;

// VoiceRecords.h
enum class VoiceSampleSource;
enum class VoiceSampleTrack;
struct VoiceClip;
struct VoiceProfileRow;
struct VoiceSampleRow;
struct VoiceProfileUsage;
enum class VoiceClusterKind;
struct VoiceClusterRow;
struct VoiceRejectionRow;
struct VoiceLineChange;
struct VoiceNamedRecording;

// RecordingSidecar.h
struct RecordingSidecar;

}  // namespace murmory::db
