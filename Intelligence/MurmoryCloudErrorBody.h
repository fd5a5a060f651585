#pragma once
// Reads the message out of an error reply of the maker's cloud.
#include <optional>
#include <string>
#include <string_view>

namespace murmory::ai {

struct MurmoryCloudErrorBody {
  // {"error": "text"} or {"error": {"message": "text"}}, trimmed; none for anything else (bytes
  // that are not JSON included) and for an empty text. Never fails.
  static std::optional<std::string> message(std::string_view bytes);
};

}  // namespace murmory::ai
