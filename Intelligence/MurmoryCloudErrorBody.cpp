#include "Intelligence/MurmoryCloudErrorBody.h"

#include <nlohmann/json.hpp>

#include "Platform/Unicode.h"

namespace murmory::ai {

std::optional<std::string> MurmoryCloudErrorBody::message(std::string_view bytes) {
  const auto json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto error = json.find("error");
  if (error == json.end()) return std::nullopt;
  std::string candidate;
  if (error->is_string()) {
    candidate = error->get<std::string>();
  } else if (error->is_object()) {
    const auto text = error->find("message");
    if (text == error->end() || !text->is_string()) return std::nullopt;
    candidate = text->get<std::string>();
  } else {
    return std::nullopt;
  }
  std::string trimmed = platform::unicode::trim(candidate);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace murmory::ai
