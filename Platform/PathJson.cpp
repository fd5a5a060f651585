#include "Platform/PathJson.h"

#include <stdexcept>

#include "Platform/Unicode.h"

namespace murmory::platform {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void putPath(nlohmann::json& object, const std::string& key, const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (unicode::isValidUtf8(bytes)) {
    object[key] = bytes;
    return;
  }
  object[key] = unicode::sanitizeUtf8(bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  object[key + "Bytes"] = std::move(hex);
}

std::filesystem::path getPath(const nlohmann::json& object, const std::string& key) {
  const auto exact = object.find(key + "Bytes");
  if (exact == object.end()) return std::filesystem::path(object.at(key).get<std::string>());
  const std::string& hex = exact->get_ref<const std::string&>();
  if (hex.size() % 2 != 0) throw std::invalid_argument("A path's bytes are not whole bytes.");
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("A path's bytes are not hex digits.");
    bytes += static_cast<char>(high * 16 + low);
  }
  return std::filesystem::path(std::move(bytes));
}

}  // namespace murmory::platform
