#pragma once
// What can still be read of a damaged JSON object written as a settings file is: its top-level
// members one by one, each value read whole by the strict parser or not at all. A member whose
// value cannot be read is named as lost; text that cannot be told to belong to any member (a
// broken key, a stray word) is lost text, and what follows it is read again only from the next
// line that starts a member at the file's member column, so that a member of a nested record is
// never taken for one of the file's own: nor is a key that starts a line further right than that,
// or follows a value on its line without a comma, or stands where a value should. The column is
// the first member's, or, where that one cannot be read or shares the brace's line, the leftmost
// that lines inside no record start at, never further right than that first line.
// After a record that does not read whole, or that reads whole only by swallowing lines that
// start members so (a close lost, and a stray one later), the reading goes on at that next line
// too, never inside the record; where the record's own members start lines at that column, only
// after a line that closes it there. A missing or extra comma between members loses nothing; a
// missing closing brace is lost text (the file may have been cut short), and so is a last word
// that runs to the end of the text (it may have been cut: "3" of "30"). The reading only ever
// moves forward, so every text comes back.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace murmory::platform {

struct RecoveredObject {
  nlohmann::json values = nlohmann::json::object();
  std::vector<std::string> lostKeys;  // members seen whose values could not be read, in file order
  bool lostText = false;              // text that may have held members not among lostKeys
  bool lostSomething() const { return lostText || !lostKeys.empty(); }
};

RecoveredObject recoverObject(std::string_view text);

}  // namespace murmory::platform
