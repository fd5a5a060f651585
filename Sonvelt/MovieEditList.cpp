#include "Sonvelt/MovieEditList.h"

#include <cstring>
#include <fstream>
#include <string_view>

namespace murmory::sonvelt {
namespace {

constexpr std::uint64_t kMaxMoovBytes = 256ull * 1024 * 1024;

std::uint64_t readBig(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Walks the boxes inside [data, data + size) and calls `visit(type, payload, payloadSize)`.
template <class Visit>
void forEachBox(const unsigned char* data, std::uint64_t size, Visit visit) {
  std::uint64_t at = 0;
  while (at + 8 <= size) {
    std::uint64_t boxSize = readBig(data + at, 4);
    const std::string type(reinterpret_cast<const char*>(data + at + 4), 4);
    std::uint64_t header = 8;
    if (boxSize == 1) {
      if (at + 16 > size) return;
      boxSize = readBig(data + at + 8, 8);
      header = 16;
    } else if (boxSize == 0) {
      boxSize = size - at;
    }
    if (boxSize < header || boxSize > size - at) return;
    visit(type, data + at + header, boxSize - header);
    at += boxSize;
  }
}

std::uint32_t timescaleOf(const unsigned char* p, std::uint64_t size) {
  // mvhd and mdhd: version, flags, then two dates (4 or 8 bytes each), then the timescale.
  if (size < 4) return 0;
  const std::uint64_t offset = p[0] == 1 ? 4 + 16 : 4 + 8;
  if (size < offset + 4) return 0;
  return static_cast<std::uint32_t>(readBig(p + offset, 4));
}

std::optional<std::vector<MovieEdit>> parseElst(const unsigned char* p, std::uint64_t size) {
  if (size < 8) return std::vector<MovieEdit>{};
  const bool v1 = p[0] == 1;
  const std::uint64_t count = readBig(p + 4, 4);
  const std::uint64_t entrySize = v1 ? 20 : 12;
  std::vector<MovieEdit> edits;
  for (std::uint64_t i = 0; i < count && 8 + (i + 1) * entrySize <= size; ++i) {
    const unsigned char* e = p + 8 + i * entrySize;
    MovieEdit edit;
    if (v1) {
      edit.segmentDuration = static_cast<std::int64_t>(readBig(e, 8));
      edit.mediaTime = static_cast<std::int64_t>(readBig(e + 8, 8));
    } else {
      edit.segmentDuration = static_cast<std::int64_t>(readBig(e, 4));
      edit.mediaTime = static_cast<std::int32_t>(static_cast<std::uint32_t>(readBig(e + 4, 4)));
    }
    edits.push_back(edit);
  }
  return edits;
}

}  // namespace

double MovieTrackEdits::emptyEditSeconds() const {
  if (!edits || movieTimescale == 0) return 0;
  double total = 0;
  for (const auto& e : *edits) {
    if (e.isEmpty()) total += static_cast<double>(e.segmentDuration) / movieTimescale;
  }
  return total;
}

bool MovieTrackEdits::hasMediaEdit() const {
  if (!edits) return true;
  for (const auto& e : *edits) {
    if (!e.isEmpty()) return true;
  }
  return false;
}

std::optional<double> MovieTrackEdits::singleEditMediaOffset() const {
  if (!edits) return 0.0;
  if (movieTimescale == 0 || mediaTimescale == 0) return std::nullopt;
  std::optional<double> offset;
  int nonEmpty = 0;
  std::int64_t target = 0;
  for (const auto& e : *edits) {
    if (!e.isEmpty()) {
      nonEmpty += 1;
      offset = static_cast<double>(e.mediaTime) / mediaTimescale - static_cast<double>(target) / movieTimescale;
    }
    target += e.segmentDuration;
  }
  if (nonEmpty != 1) return std::nullopt;
  return offset;
}

std::optional<std::vector<MovieTrackEdits>> readMovieEdits(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto fileSize = static_cast<std::uint64_t>(in.tellg());
  std::uint64_t at = 0;
  std::vector<unsigned char> moov;
  while (at + 8 <= fileSize) {
    unsigned char header[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header), 8)) return std::nullopt;
    std::uint64_t size = readBig(header, 4);
    std::uint64_t headerSize = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header + 8), 8)) return std::nullopt;
      size = readBig(header + 8, 8);
      headerSize = 16;
    } else if (size == 0) {
      size = fileSize - at;
    }
    if (size < headerSize || size > fileSize - at) return std::nullopt;
    if (std::memcmp(header + 4, "moov", 4) == 0) {
      if (size - headerSize > kMaxMoovBytes) return std::nullopt;
      moov.resize(size - headerSize);
      in.seekg(static_cast<std::streamoff>(at + headerSize));
      if (!in.read(reinterpret_cast<char*>(moov.data()), static_cast<std::streamsize>(moov.size()))) return std::nullopt;
      break;
    }
    at += size;
  }
  if (moov.empty()) return std::nullopt;

  std::uint32_t movieTimescale = 0;
  std::vector<MovieTrackEdits> tracks;
  forEachBox(moov.data(), moov.size(), [&](const std::string& type, const unsigned char* p, std::uint64_t n) {
    if (type == "mvhd") movieTimescale = timescaleOf(p, n);
    if (type != "trak") return;
    MovieTrackEdits track;
    forEachBox(p, n, [&](const std::string& inner, const unsigned char* q, std::uint64_t m) {
      if (inner == "edts") {
        forEachBox(q, m, [&](const std::string& e, const unsigned char* r, std::uint64_t k) {
          if (e == "elst") track.edits = parseElst(r, k);
        });
      } else if (inner == "mdia") {
        forEachBox(q, m, [&](const std::string& e, const unsigned char* r, std::uint64_t k) {
          if (e == "mdhd") track.mediaTimescale = timescaleOf(r, k);
          if (e == "hdlr" && k >= 12) track.handler.assign(reinterpret_cast<const char*>(r + 8), 4);
        });
      }
    });
    tracks.push_back(std::move(track));
  });
  for (auto& t : tracks) t.movieTimescale = movieTimescale;
  return tracks;
}

}  // namespace murmory::sonvelt
