#pragma once
// The looks of one recording, kept compactly until the stop replays them: a look repeats the
// previous one's people and speakers almost always (about 9,000 looks an hour, and a webinar panel
// may list hundreds of rows), so entries, names and whole lists are stored once and each look keeps
// only its time, flags and two list numbers. Replaying gives back the looks exactly as added.
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <unordered_map>
#include <vector>

#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

namespace murmory::ai {

class RosterLookStore {
 public:
  void append(const RosterSnapshot& look);
  std::size_t size() const { return looks_.size(); }
  bool empty() const { return looks_.empty(); }
  void forEach(const std::function<void(const RosterSnapshot&)>& visit) const;
  void clear() { *this = RosterLookStore(); }
  // Bytes held by the store's own tables (strings and lists), for measuring.
  std::size_t approximateBytes() const;

 private:
  struct Look {
    double time;
    std::uint32_t entries;
    std::uint32_t speaking;
    bool rosterVisible;
    bool speakingVisible;
  };
  std::uint32_t internString(const std::string& text);
  std::uint32_t internEntry(const RosterSnapshot::Entry& entry);
  std::uint32_t internList(std::vector<std::uint32_t> list, std::map<std::vector<std::uint32_t>, std::uint32_t>& index,
                           std::vector<std::vector<std::uint32_t>>& lists);

  std::vector<std::string> strings_;
  std::unordered_map<std::string, std::uint32_t> stringIndex_;
  std::vector<RosterSnapshot::Entry> entries_;
  std::map<std::tuple<std::uint32_t, int, bool, bool, int>, std::uint32_t> entryIndex_;
  std::vector<std::vector<std::uint32_t>> entryLists_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> entryListIndex_;
  std::vector<std::vector<std::uint32_t>> speakingLists_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> speakingListIndex_;
  std::vector<Look> looks_;
};

}  // namespace murmory::ai
