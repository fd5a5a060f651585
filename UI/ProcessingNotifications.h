#pragma once
// The notices the application's subsystems send one another about recordings and their processing,
// and the kinds of processing they announce. Posted on a NotificationCenter with no object; those
// about one recording carry its id under "recordingId" and, for content and processing notices, the
// kind under "type".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/NotificationCenter.h"

namespace murmory::ui {

namespace notifications {
inline constexpr std::string_view recordingDidSave = "Murmory.recordingDidSave";
inline constexpr std::string_view recordingDidDelete = "Murmory.recordingDidDelete";
// The library refused a stopped recording's row: "audioURL" (its movie, kept) and "error" (public).
inline constexpr std::string_view recordingDidNotSave = "Murmory.recordingDidNotSave";
// A recording ended before it was stopped because its movie could not be written on: "reason"
// (the system's words), "errorNumber" (errno, 0 when none), "seconds" (what the movie holds),
// "folder" (the recordings folder) and "saved" (whether the library took it).
inline constexpr std::string_view recordingDidStopEarly = "Murmory.recordingDidStopEarly";
// Part of a recording could not be kept as it was captured (a microphone that did not come back, a
// movie whose folder went away): "summary" and "body" (the user's notice, in our words, "private"
// naming the one part of it kept out of the log) and "status" (what `status` says of it).
inline constexpr std::string_view recordingHadTrouble = "Murmory.recordingHadTrouble";
inline constexpr std::string_view recordingContentDidUpdate = "Murmory.recordingContentDidUpdate";
inline constexpr std::string_view recordingVideoDidDelete = "Murmory.recordingVideoDidDelete";
inline constexpr std::string_view recordingVideoDidFinalize = "Murmory.recordingVideoDidFinalize";
inline constexpr std::string_view processingQueueDidChange = "Murmory.processingQueueDidChange";
inline constexpr std::string_view processingDidStart = "Murmory.processingDidStart";
inline constexpr std::string_view processingDidComplete = "Murmory.processingDidComplete";
// Asks for a recording's transcription: "recordingId", "audioURL", optionally "retranscribe" (a
// user's request to do it again) and "provider" (a recognizer's raw value).
inline constexpr std::string_view transcriptionRequested = "Murmory.transcriptionRequested";
inline constexpr std::string_view audioURLKey = "audioURL";
inline constexpr std::string_view retranscribeKey = "retranscribe";
inline constexpr std::string_view providerKey = "provider";
// Asks whether one recording is being transcribed; answered by processingStatusResponse with
// "recordingId" and "isTranscribing".
inline constexpr std::string_view processingStatusRequested = "Murmory.processingStatusRequested";
inline constexpr std::string_view processingStatusResponse = "Murmory.processingStatusResponse";
inline constexpr std::string_view isTranscribingKey = "isTranscribing";

inline constexpr std::string_view recordingIdKey = "recordingId";
inline constexpr std::string_view typeKey = "type";
inline constexpr std::string_view waitingForModelKey = "waitingForModel";
inline constexpr std::string_view errorKey = "error";
}  // namespace notifications

// How a window video's finalizing ended, carried by recordingVideoDidFinalize.
struct VideoFinalizeOutcome {
  static constexpr std::string_view userInfoKey = "outcome";
  static constexpr std::string_view muxed = "muxed";
  static constexpr std::string_view deferred = "deferred";  // left pending for a later mux
  static constexpr std::string_view none = "none";
};

// The kinds of work announced about a recording. The order is fixed: the video mux is the last
// kind and reads "video", never "indexing", which is the frame-indexing kind.
enum class ProcessingType { transcription, summary, actionItems, title, indexing, video };

std::string_view text(ProcessingType type);
std::optional<ProcessingType> processingType(std::string_view text);

// processingDidStart with the recording id, the type and whether it is waiting for the model.
void postProcessingStarted(platform::NotificationCenter& center, std::int64_t recordingId, ProcessingType type,
                           bool waitingForModel);
// processingDidComplete with the recording id, the type and the error's description when it failed.
void postProcessingCompleted(platform::NotificationCenter& center, std::int64_t recordingId, ProcessingType type,
                             const std::optional<std::string>& error);
// recordingContentDidUpdate with the recording id and the kind of content.
void postContentUpdated(platform::NotificationCenter& center, std::int64_t recordingId, std::string_view type);

}  // namespace murmory::ui
