#include "Intelligence/VoiceProfiles/UserIdentityNames.h"

#include "Platform/Unicode.h"

namespace murmory::ai {

std::vector<std::string> userIdentityNames(const platform::UserDefaults& defaults) {
  using namespace platform::unicode;
  const std::string name = trim(defaults.text("userIdentity.name"));
  if (name.empty()) return {};
  std::vector<std::string> candidates{name, name.substr(0, name.find(' '))};
  const std::string nicknames = defaults.text("userIdentity.nicknames");
  std::size_t start = 0;
  while (start <= nicknames.size()) {
    auto comma = nicknames.find(',', start);
    if (comma == std::string::npos) comma = nicknames.size();
    candidates.push_back(trim(nicknames.substr(start, comma - start)));
    start = comma + 1;
  }
  std::vector<std::string> names;
  std::vector<std::string> folded;
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    auto key = foldCase(candidate);
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(key);
    names.push_back(candidate);
  }
  return names;
}

}  // namespace murmory::ai
