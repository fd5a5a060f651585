#include "Platform/Runtime/GgufFile.h"

#include <fmt/format.h>
#include <ggml.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

namespace murmory::platform {
namespace {

// GGUF value types, as the format numbers them.
enum ValueType : std::uint32_t {
  u8 = 0, i8 = 1, u16 = 2, i16 = 3, u32 = 4, i32 = 5, f32 = 6, boolean = 7, string = 8, array = 9,
  u64 = 10, i64 = 11, f64 = 12, valueTypeCount = 13,
};

std::uint64_t scalarBytes(std::uint32_t type) {
  switch (type) {
    case u8: case i8: case boolean: return 1;
    case u16: case i16: return 2;
    case u32: case i32: case f32: return 4;
    case u64: case i64: case f64: return 8;
    default: return 0;
  }
}

struct Malformed {
  std::string problem;
};

// Reads the file front to back; every read is checked against the bytes left.
class Reader {
 public:
  Reader(const std::filesystem::path& file, const GgufLimits& limits) : limits_(limits) {
    in_.open(file, std::ios::binary);
    if (!in_) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "open " + file.string());
    std::error_code ec;
    size_ = std::filesystem::file_size(file, ec);
    if (ec) throw std::system_error(ec, "size of " + file.string());
  }

  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t left() const { return size_ - position_; }

  void read(void* out, std::uint64_t n, const char* what) {
    if (n > left()) throw Malformed{fmt::format("{} runs past the end of the file", what)};
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) throw Malformed{fmt::format("{} could not be read", what)};
    position_ += n;
  }
  void skip(std::uint64_t n, const char* what) {
    if (n > left()) throw Malformed{fmt::format("{} runs past the end of the file", what)};
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) throw Malformed{fmt::format("{} could not be read", what)};
    position_ += n;
  }
  template <class T>
  T scalar(const char* what) {
    T v;
    read(&v, sizeof v, what);
    return v;
  }
  std::string text(const char* what) {
    const auto n = scalar<std::uint64_t>(what);
    if (n > limits_.maxStringBytes) throw Malformed{fmt::format("{} is {} bytes long, over the limit", what, n)};
    if (n > left()) throw Malformed{fmt::format("{} runs past the end of the file", what)};
    std::string s(n, '\0');
    read(s.data(), n, what);
    return s;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  GgufLimits limits_;
};

std::string scalarText(Reader& r, std::uint32_t type) {
  switch (type) {
    case u8: return std::to_string(r.scalar<std::uint8_t>("value"));
    case i8: return std::to_string(r.scalar<std::int8_t>("value"));
    case u16: return std::to_string(r.scalar<std::uint16_t>("value"));
    case i16: return std::to_string(r.scalar<std::int16_t>("value"));
    case u32: return std::to_string(r.scalar<std::uint32_t>("value"));
    case i32: return std::to_string(r.scalar<std::int32_t>("value"));
    case u64: return std::to_string(r.scalar<std::uint64_t>("value"));
    case i64: return std::to_string(r.scalar<std::int64_t>("value"));
    case f32: return std::to_string(r.scalar<float>("value"));
    case f64: return std::to_string(r.scalar<double>("value"));
    case boolean: {
      const auto b = r.scalar<std::uint8_t>("value");
      if (b > 1) throw Malformed{"a boolean value is neither 0 nor 1"};
      return b ? "true" : "false";
    }
    default: throw Malformed{"unknown value type"};
  }
}

GgufSummary parse(Reader& r, const GgufLimits& limits) {
  GgufSummary s;
  s.fileBytes = r.size();
  char magic[4];
  r.read(magic, 4, "the magic");
  if (std::memcmp(magic, "GGUF", 4) != 0) throw Malformed{"not a GGUF file (bad magic)"};
  s.version = r.scalar<std::uint32_t>("the version");
  if (s.version != 2 && s.version != 3) throw Malformed{fmt::format("unsupported GGUF version {}", s.version)};
  const auto tensorCount = r.scalar<std::uint64_t>("the tensor count");
  const auto entryCount = r.scalar<std::uint64_t>("the metadata count");
  // Each entry and tensor takes at least a few bytes, so counts beyond the file are lies.
  if (tensorCount > limits.maxTensors || tensorCount > r.left() / 24)
    throw Malformed{fmt::format("tensor count {} is out of bounds", tensorCount)};
  if (entryCount > limits.maxMetadataEntries || entryCount > r.left() / 13)
    throw Malformed{fmt::format("metadata count {} is out of bounds", entryCount)};

  std::set<std::string> keys;
  for (std::uint64_t i = 0; i < entryCount; ++i) {
    auto key = r.text("a metadata key");
    if (key.empty()) throw Malformed{"an empty metadata key"};
    if (!keys.insert(key).second) throw Malformed{"duplicate metadata key " + key};
    const auto type = r.scalar<std::uint32_t>("a value type");
    if (type >= valueTypeCount) throw Malformed{"unknown value type of " + key};
    if (type == string) {
      s.values[key] = r.text("a string value");
    } else if (type == array) {
      const auto elementType = r.scalar<std::uint32_t>("an array type");
      const auto n = r.scalar<std::uint64_t>("an array length");
      if (elementType >= valueTypeCount || elementType == array)
        throw Malformed{"unsupported array element type of " + key};
      if (n > limits.maxArrayElements) throw Malformed{fmt::format("array {} has {} elements, over the limit", key, n)};
      if (elementType == string) {
        if (n > r.left() / 8) throw Malformed{"array " + key + " runs past the end of the file"};
        for (std::uint64_t j = 0; j < n; ++j) {
          const auto len = r.scalar<std::uint64_t>("an array string");
          if (len > limits.maxStringBytes) throw Malformed{"a string of array " + key + " is over the limit"};
          r.skip(len, "an array string");
        }
      } else {
        const auto each = scalarBytes(elementType);
        if (n > r.left() / each) throw Malformed{"array " + key + " runs past the end of the file"};
        // Booleans are kept as 0 and 1: per-layer flags (which layers slide) are such arrays.
        const bool integer = elementType != f32 && elementType != f64;
        if (integer && n <= 4096) {
          auto& values = s.integerArrays[key];
          for (std::uint64_t j = 0; j < n; ++j) {
            const auto text = scalarText(r, elementType);
            std::int64_t v = 0;
            if (elementType == boolean) v = text == "true" ? 1 : 0;
            else std::from_chars(text.data(), text.data() + text.size(), v);  // u64 beyond int64 stays 0: no count is that big
            values.push_back(v);
          }
        } else {
          r.skip(n * each, "an array");
        }
      }
      s.arrayLengths[key] = n;
    } else {
      s.values[key] = scalarText(r, type);
    }
  }

  if (auto a = s.unsignedValue("general.alignment")) {
    if (*a == 0 || *a > (1u << 20) || (*a & (*a - 1)) != 0) throw Malformed{"general.alignment is not a power of two"};
    s.alignment = static_cast<std::uint32_t>(*a);
  }

  std::set<std::string> names;
  for (std::uint64_t i = 0; i < tensorCount; ++i) {
    GgufTensorInfo t;
    t.name = r.text("a tensor name");
    if (t.name.empty() || t.name.size() >= GGML_MAX_NAME) throw Malformed{"a tensor name is empty or too long"};
    if (!names.insert(t.name).second) throw Malformed{"duplicate tensor " + t.name};
    const auto dims = r.scalar<std::uint32_t>("tensor dimensions");
    if (dims == 0 || dims > GGML_MAX_DIMS) throw Malformed{"tensor " + t.name + " has an unsupported number of dimensions"};
    std::uint64_t elements = 1;
    for (std::uint32_t d = 0; d < dims; ++d) {
      const auto ne = r.scalar<std::int64_t>("a tensor dimension");
      if (ne < 0 || ne > (std::int64_t{1} << 40)) throw Malformed{"tensor " + t.name + " has a dimension out of bounds"};
      if (ne != 0 && elements > (std::uint64_t{1} << 50) / static_cast<std::uint64_t>(ne))
        throw Malformed{"tensor " + t.name + " has too many elements"};
      elements *= static_cast<std::uint64_t>(ne);
      t.shape.push_back(ne);
    }
    t.type = r.scalar<std::uint32_t>("a tensor type");
    if (t.type >= GGML_TYPE_COUNT) throw Malformed{"tensor " + t.name + " has an unknown type"};
    const auto type = static_cast<ggml_type>(t.type);
    const auto block = ggml_blck_size(type);
    const auto typeBytes = ggml_type_size(type);
    if (block <= 0 || typeBytes == 0) throw Malformed{"tensor " + t.name + " has a retired type"};
    if (t.shape[0] % block != 0) throw Malformed{"tensor " + t.name + " rows are not whole blocks"};
    t.bytes = elements / static_cast<std::uint64_t>(block) * typeBytes;
    t.offset = r.scalar<std::uint64_t>("a tensor offset");
    if (t.offset % s.alignment != 0) throw Malformed{"tensor " + t.name + " is not aligned"};
    s.tensors.push_back(std::move(t));
  }

  const std::uint64_t a = s.alignment;
  s.dataOffset = (r.position() + a - 1) / a * a;
  if (s.dataOffset > s.fileBytes && !s.tensors.empty()) throw Malformed{"the data section starts past the end of the file"};
  const std::uint64_t dataBytes = s.fileBytes > s.dataOffset ? s.fileBytes - s.dataOffset : 0;
  for (const auto& t : s.tensors) {
    if (t.offset > dataBytes || t.bytes > dataBytes - t.offset)
      throw Malformed{"tensor " + t.name + " lies past the end of the file"};
  }
  return s;
}

}  // namespace

std::optional<std::string> GgufSummary::value(const std::string& key) const {
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> GgufSummary::unsignedValue(const std::string& key) const {
  const auto v = value(key);
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || end != v->data() + v->size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> GgufSummary::largestInteger(const std::string& key) const {
  if (const auto it = integerArrays.find(key); it != integerArrays.end()) {
    if (it->second.empty()) return std::nullopt;
    return *std::max_element(it->second.begin(), it->second.end());
  }
  const auto v = value(key);
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || end != v->data() + v->size()) return std::nullopt;
  return n;
}

std::optional<GgufSummary> inspectGguf(const std::filesystem::path& file, const GgufLimits& limits,
                                       std::string& problem) {
  Reader reader(file, limits);
  try {
    return parse(reader, limits);
  } catch (const Malformed& m) {
    problem = m.problem;
    return std::nullopt;
  }
}

// llama.cpp asserts (ending the process) on these before any architecture's own checks; a file that
// breaks one is refused here instead.
std::string ggufShapeProblem(const GgufSummary& s, const std::string& architecture) {
  const auto number = [&](const char* name) { return s.largestInteger(architecture + "." + name); };
  const auto layers = number("block_count");
  if (!layers || *layers < 1 || *layers > 512) return "its layer count is out of bounds";
  const auto width = number("embedding_length");
  if (!width || *width < 1 || *width > (1 << 20)) return "its width is out of bounds";
  for (const char* part : {"nextn_predict_layers", "posnet.block_count", "convnext.block_count"})
    if (const auto n = number(part); n && (*n < 0 || *n > *layers)) return "it has more sub-layers than layers";
  if (s.values.count(architecture + ".classifier.activation") != 0) return "it is a classifier";
  const auto experts = number("expert_count").value_or(0);
  const auto used = number("expert_used_count").value_or(0);
  const auto groups = number("expert_group_count").value_or(0);
  const auto groupsUsed = number("expert_group_used_count").value_or(0);
  if (experts < 0 || experts > 1024 || used < 0 || used > experts) return "its expert counts are out of bounds";
  if (experts > 0) {
    if (used == 0 || groups < 0 || groups >= experts) return "its expert counts are out of bounds";
    if (groups > 1 && (experts % groups != 0 || groupsUsed <= 0 || groupsUsed >= groups))
      return "its expert groups are out of bounds";
  } else if (groups != 0) {
    return "it has expert groups without experts";
  }
  return {};
}


}  // namespace murmory::platform
