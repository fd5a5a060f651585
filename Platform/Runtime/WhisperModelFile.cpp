// The bounded check of whisper.cpp's ggml model files: whisper.cpp trusts every count and length it
// reads, so a damaged file would make it allocate without bound or read past the end.
#include <ggml.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "Platform/Runtime/WhisperRecognizer.h"

namespace murmory::platform {
namespace {

struct Malformed {
  std::string problem;
};

class Reader {
 public:
  explicit Reader(const std::filesystem::path& file) {
    std::error_code ec;
    size_ = std::filesystem::file_size(file, ec);
    in_.open(file, std::ios::binary);
    if (ec || !in_) throw WhisperError(WhisperErrorCode::fileUnreadable, "The Whisper model could not be read.");
  }
  std::uint64_t left() const { return size_ - position_; }
  template <class T>
  T scalar(const char* what) {
    T v{};
    read(&v, sizeof v, what);
    return v;
  }
  void read(void* out, std::uint64_t n, const char* what) {
    if (n > left()) throw Malformed{std::string(what) + " runs past the end of the file"};
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) throw Malformed{std::string(what) + " could not be read"};
    position_ += n;
  }
  void skip(std::uint64_t n, const char* what) {
    if (n > left()) throw Malformed{std::string(what) + " runs past the end of the file"};
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    position_ += n;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

void require(bool ok, const std::string& problem) {
  if (!ok) throw Malformed{problem};
}

void check(Reader& r) {
  require(r.scalar<std::uint32_t>("the magic") == 0x67676d6c, "not a Whisper ggml file (bad magic)");
  std::int32_t h[11];
  for (auto& v : h) v = r.scalar<std::int32_t>("the header");
  const auto [nVocab, audioCtx, audioState, audioHead, audioLayer, textCtx, textState, textHead, textLayer, mels, ftype] =
      std::to_array(h);
  // whisper.cpp fixes its special token ids by vocabulary size: only Whisper's own sizes work.
  require(nVocab >= 51864 && nVocab <= 51866, "vocabulary size " + std::to_string(nVocab) + " is not Whisper's");
  require(audioCtx > 0 && audioCtx <= 1500, "audio context out of bounds");
  require(textCtx > 0 && textCtx <= 448, "text context out of bounds");
  require(audioState > 0 && audioState <= 8192 && textState == audioState, "state widths out of bounds");
  require(audioHead > 0 && audioState % audioHead == 0, "audio heads do not divide the width");
  require(textHead > 0 && textState % textHead == 0, "text heads do not divide the width");
  require(audioLayer > 0 && audioLayer <= 64 && textLayer > 0 && textLayer <= 64, "layer counts out of bounds");
  require(mels == 80 || mels == 128, "mel bands out of bounds");
  const int type = ftype % 1000;  // the thousands are the quantization version
  require(ftype >= 0 && (type == 0 || type == 1 || (type >= 2 && type <= 3) || (type >= 7 && type <= 15)),
          "unknown weight type");

  const auto filterMels = r.scalar<std::int32_t>("the mel filters");
  const auto filterFft = r.scalar<std::int32_t>("the mel filters");
  require(filterMels > 0 && filterMels <= 256 && filterFft > 0 && filterFft <= 1024, "mel filter shape out of bounds");
  r.skip(static_cast<std::uint64_t>(filterMels) * static_cast<std::uint64_t>(filterFft) * 4, "the mel filters");

  const auto words = r.scalar<std::int32_t>("the vocabulary");
  require(words >= 0 && words <= nVocab, "vocabulary count out of bounds");
  for (std::int32_t i = 0; i < words; ++i) {
    const auto length = r.scalar<std::uint32_t>("a vocabulary entry");
    require(length <= 1024, "a vocabulary entry is too long");
    r.skip(length, "a vocabulary entry");
  }

  std::set<std::string> names;
  while (r.left() > 0) {
    const auto dims = r.scalar<std::int32_t>("a tensor header");
    const auto nameLength = r.scalar<std::int32_t>("a tensor header");
    const auto tensorType = r.scalar<std::int32_t>("a tensor header");
    require(dims >= 1 && dims <= 3, "a tensor has an unsupported number of dimensions");
    require(nameLength > 0 && nameLength < GGML_MAX_NAME, "a tensor name is empty or too long");
    require(tensorType >= 0 && tensorType < GGML_TYPE_COUNT, "a tensor has an unknown type");
    const auto t = static_cast<ggml_type>(tensorType);
    require(ggml_blck_size(t) > 0 && ggml_type_size(t) > 0, "a tensor has a retired type");
    // whisper.cpp counts elements in 32 bits.
    std::int64_t elements = 1;
    std::int32_t first = 0;
    for (std::int32_t d = 0; d < dims; ++d) {
      const auto ne = r.scalar<std::int32_t>("a tensor shape");
      require(ne > 0, "a tensor has an empty dimension");
      if (d == 0) first = ne;
      elements *= ne;
      require(elements <= INT32_MAX, "a tensor has too many elements");
    }
    require(first % ggml_blck_size(t) == 0, "a tensor's rows are not whole blocks");
    std::string name(static_cast<std::size_t>(nameLength), '\0');
    r.read(name.data(), name.size(), "a tensor name");
    require(names.insert(name).second, "duplicate tensor " + name);
    const auto bytes = static_cast<std::uint64_t>(elements) / static_cast<std::uint64_t>(ggml_blck_size(t)) * ggml_type_size(t);
    r.skip(bytes, "tensor data");
  }
  require(!names.empty(), "the file holds no weights");
}

}  // namespace

std::string checkWhisperModelFile(const std::filesystem::path& modelFile) {
  Reader reader(modelFile);
  try {
    check(reader);
  } catch (const Malformed& m) {
    return m.problem;
  }
  return {};
}

}  // namespace murmory::platform
