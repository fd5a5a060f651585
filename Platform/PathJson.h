#pragma once
// A file path kept in a JSON document. JSON strings are Unicode text while a Linux path is any
// bytes but NUL and '/'-separated: a name such as "bad\xff.mov" cannot be a JSON string, and the
// JSON writer throws on it. Paths go through these two functions so that every byte sequence comes
// back whole and a document written before them still reads.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace murmory::platform {

// Stores `path` under `key` in `object`: its text when it is valid UTF-8; otherwise its text with
// the invalid bytes replaced by U+FFFD under `key` (what an older reader and a person see) and its
// exact bytes in hex under `key` + "Bytes".
void putPath(nlohmann::json& object, const std::string& key, const std::filesystem::path& path);

// The path putPath stored; with no "Bytes" field, the text under `key` as it is. Throws
// nlohmann::json's errors for a missing or non-string field, std::invalid_argument for hex that
// is not whole bytes.
std::filesystem::path getPath(const nlohmann::json& object, const std::string& key);

}  // namespace murmory::platform
