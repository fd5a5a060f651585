#pragma once
// Reads the message out of an error reply of the maker's cloud.
#include <optional>
#include <string>
#include <string_view>

namespace murmory::ai {

struct MurmoryCloudErrorBody {
  // Error and auth replies are read at most this far; a longer body counts as unreadable.
  static constexpr std::size_t maxBodyBytes = 64u << 10;

  // {"error": "text"} or {"error": {"message": "text"}}, trimmed; none for anything else (bytes
  // that are not JSON included) and for an empty text. Never fails.
  static std::optional<std::string> message(std::string_view bytes);
};

}  // namespace murmory::ai
