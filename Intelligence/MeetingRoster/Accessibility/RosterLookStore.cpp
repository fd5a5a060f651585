#include "Intelligence/MeetingRoster/Accessibility/RosterLookStore.h"

namespace murmory::ai {

std::uint32_t RosterLookStore::internString(const std::string& text) {
  auto [it, added] = stringIndex_.try_emplace(text, static_cast<std::uint32_t>(strings_.size()));
  if (added) strings_.push_back(text);
  return it->second;
}

std::uint32_t RosterLookStore::internEntry(const RosterSnapshot::Entry& entry) {
  const int role = entry.role ? static_cast<int>(*entry.role) : -1;
  const int muted = entry.isMuted ? (*entry.isMuted ? 1 : 0) : -1;
  auto key = std::make_tuple(internString(entry.rawName), role, entry.isSelf, entry.isPhone, muted);
  auto [it, added] = entryIndex_.try_emplace(key, static_cast<std::uint32_t>(entries_.size()));
  if (added) entries_.push_back(entry);
  return it->second;
}

std::uint32_t RosterLookStore::internList(std::vector<std::uint32_t> list,
                                          std::map<std::vector<std::uint32_t>, std::uint32_t>& index,
                                          std::vector<std::vector<std::uint32_t>>& lists) {
  auto [it, added] = index.try_emplace(list, static_cast<std::uint32_t>(lists.size()));
  if (added) lists.push_back(std::move(list));
  return it->second;
}

void RosterLookStore::append(const RosterSnapshot& look) {
  std::vector<std::uint32_t> entries;
  entries.reserve(look.entries.size());
  for (const auto& entry : look.entries) entries.push_back(internEntry(entry));
  std::vector<std::uint32_t> speaking;
  speaking.reserve(look.speakingRawNames.size());
  for (const auto& name : look.speakingRawNames) speaking.push_back(internString(name));
  looks_.push_back({look.time, internList(std::move(entries), entryListIndex_, entryLists_),
                    internList(std::move(speaking), speakingListIndex_, speakingLists_), look.rosterVisible,
                    look.speakingVisible});
}

void RosterLookStore::forEach(const std::function<void(const RosterSnapshot&)>& visit) const {
  RosterSnapshot look;
  for (const auto& stored : looks_) {
    look.time = stored.time;
    look.rosterVisible = stored.rosterVisible;
    look.speakingVisible = stored.speakingVisible;
    look.entries.clear();
    for (auto id : entryLists_[stored.entries]) look.entries.push_back(entries_[id]);
    look.speakingRawNames.clear();
    for (auto id : speakingLists_[stored.speaking]) look.speakingRawNames.push_back(strings_[id]);
    visit(look);
  }
}

std::size_t RosterLookStore::approximateBytes() const {
  std::size_t bytes = looks_.capacity() * sizeof(Look);
  for (const auto& s : strings_) bytes += sizeof(std::string) + s.capacity() * 2;  // the index holds a copy
  bytes += entries_.size() * (sizeof(RosterSnapshot::Entry) + 64);
  for (const auto& list : entryLists_) bytes += 2 * (sizeof(list) + list.size() * sizeof(std::uint32_t)) + 48;
  for (const auto& list : speakingLists_) bytes += 2 * (sizeof(list) + list.size() * sizeof(std::uint32_t)) + 48;
  return bytes;
}

}  // namespace murmory::ai
