// A bounded reader of the parts of an ONNX file (a protobuf ModelProto) that matter before sherpa-onnx
// opens it: that it parses as a model with a graph, and its metadata entries.
#include <fstream>

#include "Platform/Runtime/SpeechToolkit.h"

namespace murmory::platform {
namespace {

constexpr std::uint64_t maxModelBytes = 1ull << 30;

struct Wire {
  const unsigned char* p;
  const unsigned char* end;

  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) return false;
      const unsigned char b = *p++;
      out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  // Reads one field: its number, wire type and, for length-delimited ones, its bytes.
  bool field(std::uint64_t& number, int& type, std::string_view& bytes) {
    std::uint64_t tag;
    if (!varint(tag)) return false;
    number = tag >> 3;
    type = static_cast<int>(tag & 7);
    std::uint64_t v;
    switch (type) {
      case 0: return varint(v);
      case 1: if (end - p < 8) return false; p += 8; return true;
      case 5: if (end - p < 4) return false; p += 4; return true;
      case 2:
        if (!varint(v) || v > static_cast<std::uint64_t>(end - p)) return false;
        bytes = std::string_view(reinterpret_cast<const char*>(p), v);
        p += v;
        return true;
      default: return false;
    }
  }
};

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> readOnnxMetadata(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size == 0 || size > maxModelBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string data(size, '\0');
  if (!in.read(data.data(), static_cast<std::streamsize>(size))) return std::nullopt;

  std::vector<std::pair<std::string, std::string>> metadata;
  bool graph = false;
  const auto* begin = reinterpret_cast<const unsigned char*>(data.data());
  Wire w{begin, begin + data.size()};
  while (w.p != w.end) {
    std::uint64_t number;
    int type;
    std::string_view bytes;
    if (!w.field(number, type, bytes)) return std::nullopt;
    if (number == 7 && type == 2) graph = true;  // ModelProto.graph
    if (number == 14 && type == 2) {             // ModelProto.metadata_props
      const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
      Wire entry{b, b + bytes.size()};
      std::string key, value;
      while (entry.p != entry.end) {
        std::uint64_t n;
        int t;
        std::string_view v;
        if (!entry.field(n, t, v)) return std::nullopt;
        if (n == 1 && t == 2) key = v;
        if (n == 2 && t == 2) value = v;
      }
      metadata.emplace_back(std::move(key), std::move(value));
    }
  }
  if (!graph) return std::nullopt;
  return metadata;
}

}  // namespace murmory::platform
