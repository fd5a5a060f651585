#include "Intelligence/Transcription/SpeechModels.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>

namespace murmory::ai {
namespace {

const std::map<std::string, std::int64_t>& whisperModelBytes() {
  static const std::map<std::string, std::int64_t> table = {
      {"tiny", 76635397},          {"tiny.en", 152992804},     {"base", 146719453},      {"base.en", 146707731},
      {"small", 486487465},        {"small.en", 486510962},    {"medium", 1529654233},   {"medium.en", 1529674079},
      {"large-v2", 3090028051},    {"large-v3", 3090319899},   {"large-v3_turbo", 3195115988}};
  return table;
}

const std::map<std::string, std::int64_t>& whisperTokenizerBytes() {
  static const std::map<std::string, std::int64_t> table = {
      {"tiny", 2765132},     {"tiny.en", 2408421},   {"base", 2765132},      {"base.en", 2408421},
      {"small", 2765116},    {"small.en", 2408427},  {"medium", 2765140},    {"medium.en", 2408429},
      {"large-v2", 2765142}, {"large-v3", 2764732},  {"large-v3_turbo", 2764732}};
  return table;
}

// An unlisted variant counts as the largest listed one.
std::int64_t lookup(const std::map<std::string, std::int64_t>& table, const std::string& variant) {
  if (auto it = table.find(variant); it != table.end()) return it->second;
  std::int64_t largest = 0;
  for (const auto& [name, bytes] : table) largest = std::max(largest, bytes);
  return largest;
}

// The size text the model screens use: whole megabytes below 1 GB, else gigabytes with one decimal.
std::string formattedSize(double sizeGB) {
  return sizeGB < 1.0 ? fmt::format("{:.0f} MB", sizeGB * 1000) : fmt::format("{:.1f} GB", sizeGB);
}

}  // namespace

std::vector<SpeechModel> SpeechModelRequirements::models(TranscriptionProvider provider, const std::string& whisperVariant) {
  switch (provider) {
    case TranscriptionProvider::apple: return {SpeechModel::speakerSeparation()};
    case TranscriptionProvider::local:
      return {SpeechModel::whisper(whisperVariant), SpeechModel::whisperTokenizer(whisperVariant),
              SpeechModel::speakerSeparation()};
    default: return {};
  }
}

std::vector<SpeechModel> SpeechModelRequirements::neededToTranscribe(std::vector<SpeechModel> models) {
  std::erase_if(models, [](const SpeechModel& m) { return m.kind == SpeechModel::Kind::speakerSeparation; });
  return models;
}

std::int64_t SpeechModelCatalog::downloadBytes(const SpeechModel& model) {
  switch (model.kind) {
    case SpeechModel::Kind::whisper: return lookup(whisperModelBytes(), model.variant);
    case SpeechModel::Kind::whisperTokenizer: return lookup(whisperTokenizerBytes(), model.variant);
    case SpeechModel::Kind::speakerSeparation: break;
  }
  return diarizerBytes + voiceActivityBytes;
}

std::vector<std::string> SpeechModelCatalog::whisperVariants() {
  std::vector<std::string> variants;
  for (const auto& [name, bytes] : whisperModelBytes()) variants.push_back(name);
  return variants;
}

SpeechModelDownloadPlan::SpeechModelDownloadPlan(const std::vector<SpeechModel>& list) {
  for (const auto& m : list)
    if (std::find(models.begin(), models.end(), m) == models.end()) models.push_back(m);
}

SpeechModelDownloadPlan::SpeechModelDownloadPlan(const std::vector<SpeechModel>& required,
                                                 const SpeechModelInventory& inventory) {
  for (const auto& m : required)
    if (!inventory.isOnDisk(m) && std::find(models.begin(), models.end(), m) == models.end()) models.push_back(m);
}

std::int64_t SpeechModelDownloadPlan::totalBytes() const {
  std::int64_t total = 0;
  for (const auto& m : models) total += SpeechModelCatalog::downloadBytes(m);
  return total;
}

std::string SpeechModelDownloadPlan::sizeString() const { return formattedSize(static_cast<double>(totalBytes()) / 1e9); }

}  // namespace murmory::ai
