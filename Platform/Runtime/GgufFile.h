#pragma once
// A bounded reader of GGUF headers: checks a file before any runtime parses it, so a damaged or
// hostile file is an error here rather than an abort inside the runtime. It reads the header,
// every metadata entry and every tensor description, never the tensor data.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murmory::platform {

struct GgufLimits {
  std::uint64_t maxMetadataEntries = 1u << 16;
  std::uint64_t maxTensors = 1u << 16;
  std::uint64_t maxStringBytes = 16u << 20;
  std::uint64_t maxArrayElements = 1u << 24;
};

struct GgufTensorInfo {
  std::string name;
  std::vector<std::int64_t> shape;
  std::uint32_t type = 0;       // ggml_type
  std::uint64_t offset = 0;     // from the start of the data section
  std::uint64_t bytes = 0;
};

struct GgufSummary {
  std::uint32_t version = 0;
  std::uint64_t fileBytes = 0;
  std::uint64_t dataOffset = 0;  // where the data section starts in the file
  std::uint32_t alignment = 32;
  // Scalar metadata as text (numbers in decimal), strings as they are; arrays by element count.
  std::map<std::string, std::string> values;
  std::map<std::string, std::uint64_t> arrayLengths;
  // Short arrays of integers and booleans (per-layer counts and flags, booleans as 0 and 1), as values.
  std::map<std::string, std::vector<std::int64_t>> integerArrays;
  std::vector<GgufTensorInfo> tensors;

  std::optional<std::string> value(const std::string& key) const;
  std::optional<std::uint64_t> unsignedValue(const std::string& key) const;
  // A scalar integer, or the largest element of an integer array.
  std::optional<std::int64_t> largestInteger(const std::string& key) const;
};

// Reads and checks the file's GGUF header. Returns nullopt and sets `problem` when the file is not
// a well-formed GGUF file within `limits`: wrong magic or version, counts or lengths past the limits
// or the file's end, an unknown value or tensor type, a tensor outside the data section or not
// aligned, duplicate keys or tensor names. Throws std::system_error when the file cannot be read.
std::optional<GgufSummary> inspectGguf(const std::filesystem::path& file, const GgufLimits& limits,
                                       std::string& problem);

// llama.cpp asserts (ending the process) on some of a model's counts before any architecture's own
// checks: the first one `s` breaks for `architecture`, in words ("its layer count is out of
// bounds"), or empty when none.
std::string ggufShapeProblem(const GgufSummary& s, const std::string& architecture);

}  // namespace murmory::platform
