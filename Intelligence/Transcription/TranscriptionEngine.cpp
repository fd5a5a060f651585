#include "Intelligence/Transcription/TranscriptionEngine.h"

namespace murmory::ai {

std::string TranscriptionEngine::Speaker::displayName() const {
  switch (kind) {
    case Kind::remote: return "Speaker " + std::to_string(index + 1);
    case Kind::custom: return name;
    case Kind::user: return "You";
    case Kind::unknown: break;
  }
  return "Unknown";
}

std::string_view TranscriptionEngine::rawValue(NameSource source) {
  switch (source) {
    case NameSource::roster: return "roster";
    case NameSource::user: return "user";
    case NameSource::voice: return "voice";
    case NameSource::llm: break;
  }
  return "llm";
}

std::optional<TranscriptionEngine::NameSource> TranscriptionEngine::nameSource(std::string_view raw) {
  for (auto s : {NameSource::roster, NameSource::user, NameSource::voice, NameSource::llm})
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

TranscriptionEngine::Segment::Segment(double start, double end, std::string text, Speaker speaker, float confidence,
                                      std::optional<NameSource> nameSource, std::optional<std::int64_t> voiceProfileId,
                                      std::optional<std::int64_t> voiceCluster, std::optional<std::int64_t> roomCluster,
                                      std::optional<std::int64_t> diarizationCluster)
    : start(start), end(end), text(std::move(text)), speaker(std::move(speaker)), confidence(confidence),
      nameSource(nameSource), voiceProfileId(voiceProfileId), voiceCluster(voiceCluster), roomCluster(roomCluster),
      diarizationCluster(diarizationCluster) {
  if (!this->diarizationCluster && this->speaker.kind == Speaker::Kind::remote) this->diarizationCluster = this->speaker.index;
}

TranscriptionEngine::Segment TranscriptionEngine::Segment::replacingSpeaker(Speaker newSpeaker,
                                                                            std::optional<NameSource> newSource,
                                                                            std::optional<std::int64_t> profileId,
                                                                            std::optional<std::int64_t> cluster) const {
  Segment copy = *this;
  copy.speaker = std::move(newSpeaker);
  copy.nameSource = newSource;
  const bool byVoice = newSource == NameSource::voice;
  copy.voiceProfileId = byVoice ? profileId : std::nullopt;
  copy.voiceCluster = byVoice ? cluster : std::nullopt;
  if (!copy.diarizationCluster && copy.speaker.kind == Speaker::Kind::remote) copy.diarizationCluster = copy.speaker.index;
  return copy;
}

db::TranscriptSegment TranscriptionEngine::Segment::saved() const {
  db::TranscriptSegment row;
  row.startTime = start;
  row.endTime = end;
  row.text = text;
  row.speaker = speaker.displayName();
  row.confidence = confidence;
  const bool byLLM = nameSource == NameSource::llm;
  if (roomCluster) {
    row.speakerId = "room_" + std::to_string(*roomCluster);
    row.channel = 0;
  } else if (speaker.kind == Speaker::Kind::remote) {
    row.speakerId = "remote_" + std::to_string(speaker.index);
    row.channel = 1;
  } else if (speaker.kind == Speaker::Kind::user) {
    row.speakerId = "mic";
    row.channel = 0;
  } else if (speaker.kind == Speaker::Kind::custom) {
    if (voiceCluster) {
      row.speakerId = "remote_" + std::to_string(*voiceCluster);
      row.channel = 1;
    } else if (byLLM && diarizationCluster) {
      row.speakerId = "remote_" + std::to_string(*diarizationCluster);
      row.channel = 1;
    } else {
      row.speakerId = speaker.name;
    }
  }
  if (voiceCluster) row.rawSpeaker = "Speaker " + std::to_string(*voiceCluster + 1);
  else if (byLLM && diarizationCluster) row.rawSpeaker = "Speaker " + std::to_string(*diarizationCluster + 1);
  else row.rawSpeaker = speaker.displayName();
  if (nameSource) row.nameSource = std::string(rawValue(*nameSource));
  row.voiceProfileId = voiceProfileId;
  if (byLLM) row.fallbackSpeaker = speaker.displayName();
  return row;
}

TranscriptionEngine::TranscriptionError::TranscriptionError(TranscriptionErrorCode code, std::string message)
    : TypedError(code, message), message_(std::move(message)) {}

using TE = TranscriptionEngine::TranscriptionError;
TE TE::configurationError(const std::string& m) { return {TranscriptionErrorCode::configurationError, m}; }
TE TE::geminiError(const std::string& m) { return {TranscriptionErrorCode::geminiError, m}; }
TE TE::appleSpeechError(const std::string& m) { return {TranscriptionErrorCode::appleSpeechError, m}; }
TE TE::deepgramError(const std::string& m) { return {TranscriptionErrorCode::deepgramError, m}; }
TE TE::cloudError(const std::string& m) { return {TranscriptionErrorCode::cloudError, m}; }
TE TE::modelNotLoaded() {
  TE e{TranscriptionErrorCode::modelNotLoaded, "Whisper model not loaded. Restart the app or check Settings."};
  e.message_.clear();
  return e;
}
TE TE::audioConversionFailed() {
  TE e{TranscriptionErrorCode::audioConversionFailed, "Failed to convert audio file."};
  e.message_.clear();
  return e;
}
TE TE::transcriptionFailed() {
  TE e{TranscriptionErrorCode::transcriptionFailed, "Transcription produced no results."};
  e.message_.clear();
  return e;
}

std::string TE::failureDetail() const {
  switch (code()) {
    case TranscriptionErrorCode::configurationError: return "configurationError - " + message_;
    case TranscriptionErrorCode::geminiError: return "geminiError - " + message_;
    case TranscriptionErrorCode::appleSpeechError: return "appleSpeechError - " + message_;
    case TranscriptionErrorCode::deepgramError: return "deepgramError - " + message_;
    case TranscriptionErrorCode::cloudError: return message_;
    case TranscriptionErrorCode::modelNotLoaded: return "modelNotLoaded - " + std::string(what());
    case TranscriptionErrorCode::audioConversionFailed: return "audioConversionFailed - " + std::string(what());
    case TranscriptionErrorCode::transcriptionFailed: return "transcriptionFailed - " + std::string(what());
  }
  return what();
}

}  // namespace murmory::ai
