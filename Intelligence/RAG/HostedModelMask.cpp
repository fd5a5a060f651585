#include "Intelligence/RAG/HostedModelMask.h"

#include <algorithm>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/RAG/RecordingNoteLines.h"

namespace murmory::ai {

const std::vector<std::string>& HostedModelMask::hiddenKinds() {
  static const std::vector<std::string> kinds{"credential", "secret"};
  return kinds;
}

bool HostedModelMask::hides(std::string_view kind) {
  const auto& kinds = hiddenKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

HostedModelMask::HostedModelMask(const std::vector<std::string>& values) {
  for (const auto& value : values) add(value);
}

HostedModelMask::HostedModelMask(const std::vector<db::StoredKeyDetail>& details) {
  for (const auto& detail : details) {
    if (hides(detail.record.kind)) add(detail.record.value);
  }
}

void HostedModelMask::add(const std::string& value) {
  for (auto form : {value, RecordingNoteLines::flattened(value)}) {
    if (form.empty() || std::find(values_.begin(), values_.end(), form) != values_.end()) continue;
    const auto at = std::find_if(values_.begin(), values_.end(), [&](const auto& v) { return v.size() < form.size(); });
    values_.insert(at, std::move(form));
  }
}

std::string HostedModelMask::operator()(std::string text) const {
  for (const auto& value : values_) text = keytext::replacedAll(text, value, maskedValue);
  return text;
}

}  // namespace murmory::ai
