#include "Intelligence/SpeakerDiarizationEngine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace murmory::ai {

using Engine = SpeakerDiarizationEngine;

const Engine::DiarizationOptions Engine::DiarizationOptions::defaultPreset{0.7, 0.5, 0.3, std::nullopt, 8, 0.7f};
const Engine::DiarizationOptions Engine::DiarizationOptions::meetings{0.7, 0.5, 0.3, std::nullopt, 6, 0.7f};
const Engine::DiarizationOptions Engine::DiarizationOptions::oneOnOne{0.75, 0.3, 0.2, 2, 2, 0.65f};
const Engine::DiarizationOptions Engine::DiarizationOptions::largeMeeting{0.65, 0.5, 0.4, std::nullopt, 12, 0.7f};

namespace {

std::string_view prefixOf(DiarizationErrorCode code) {
  switch (code) {
    case DiarizationErrorCode::modelLoadFailed: return "Failed to load diarization models: ";
    case DiarizationErrorCode::processingFailed: return "Diarization processing failed: ";
    case DiarizationErrorCode::audioLoadFailed: return "Failed to load audio: ";
  }
  return "";
}

}  // namespace

DiarizationError::DiarizationError(DiarizationErrorCode code, std::string_view text)
    : TypedError(code, std::string(prefixOf(code)) + std::string(text)), text_(text) {}

std::int64_t Engine::DiarizationSegment::speakerIndex(std::string_view label) {
  std::size_t digits = label.size();
  while (digits > 0 && label[digits - 1] >= '0' && label[digits - 1] <= '9') --digits;
  if (digits < label.size()) {
    std::int64_t value = 0;
    const char* first = label.data() + digits;
    const char* last = label.data() + label.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc() && end == last) return value;
  }
  const auto hash = static_cast<std::int64_t>(std::hash<std::string_view>{}(label));
  return hash % 100;
}

std::vector<Engine::RemoteVoice> Engine::remoteVoices(const std::optional<SpeakerDatabase>& speakerDatabase,
                                                       const std::vector<DiarizationSegment>& segments) {
  std::vector<RemoteVoice> voices;
  if (!speakerDatabase || speakerDatabase->empty()) return voices;
  std::map<std::int64_t, double> seconds;
  for (const auto& segment : segments) {
    if (segment.isUser) continue;
    const double length = segment.end - segment.start;
    seconds[segment.speakerIndex()] += length > 0 ? length : 0;  // NaN adds 0
  }
  for (const auto& [label, vector] : *speakerDatabase) {
    if (vector.empty()) continue;
    if (!std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); })) continue;
    float sum = 0;
    for (float v : vector) sum += v * v;
    if (!(sum > 0)) continue;
    const float root = std::sqrt(sum);
    if (!std::isfinite(root)) continue;
    RemoteVoice voice;
    voice.centroid.reserve(vector.size());
    for (float v : vector) voice.centroid.push_back(v / root);
    voice.speakerIndex = DiarizationSegment::speakerIndex(label);
    const auto found = seconds.find(voice.speakerIndex);
    voice.speechSeconds = found == seconds.end() ? 0 : found->second;
    voices.push_back(std::move(voice));
  }
  std::stable_sort(voices.begin(), voices.end(),
                   [](const RemoteVoice& a, const RemoteVoice& b) { return a.speakerIndex < b.speakerIndex; });
  return voices;
}

}  // namespace murmory::ai
