#include "Platform/Runtime/GrowingFileDigest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Platform/FileUtil.h"
#include "support/TempFolder.h"

using namespace murmory::platform;

namespace {

std::string bytes(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 4093 + seed) % 251);
  return text;
}

// A part file as a download keeps it, open as the download writes it.
class PartFile {
 public:
  PartFile(const std::filesystem::path& path, const std::string& kept) {
    writeFileAtomically(path, kept);
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  }
  ~PartFile() { ::close(fd_); }
  int fd() const { return fd_; }
  // Writes `text` in pieces, each told to the digest once it is in the file.
  void append(GrowingFileDigest& digest, const std::string& text) {
    for (std::size_t at = 0; at < text.size(); at += 65536) {
      const std::string piece = text.substr(at, 65536);
      ASSERT_EQ(::write(fd_, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      digest.append(piece);
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

// However the reading of the kept bytes and the appends interleave, the digest is the file's own.
TEST(GrowingFileDigest, DigestsTheKeptBytesAndEveryAppendedOne) {
  struct Case {
    const char* name;
    std::size_t kept;
    std::size_t appended;
  };
  const Case cases[] = {{"nothing kept", 0, 100'000},
                        {"a few bytes kept", 10, 5'000},
                        {"many blocks kept", (5u << 20) + 3, 3u << 20},
                        {"all of it kept", 2u << 20, 0}};
  murmory::testing::TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = bytes(c.kept, 1);
    const std::string appended = bytes(c.appended, 2);
    PartFile part(folder / "model.part", kept);
    GrowingFileDigest digest(part.fd(), kept.size());
    part.append(digest, appended);
    EXPECT_EQ(digest.finishHex(), Sha256::hex(kept + appended));
  }
}

TEST(GrowingFileDigest, AFileCutBackDigestsOnlyWhatFollows) {
  murmory::testing::TempFolder folder;
  PartFile part(folder / "model.part", bytes(6u << 20, 1));
  GrowingFileDigest digest(part.fd(), 6u << 20);
  digest.restart();
  ASSERT_EQ(::ftruncate(part.fd(), 0), 0);
  const std::string whole = bytes(300'000, 3);
  part.append(digest, whole);
  EXPECT_EQ(digest.finishHex(), Sha256::hex(whole));
}

TEST(GrowingFileDigest, AFileShorterThanItsKeptBytesFails) {
  murmory::testing::TempFolder folder;
  PartFile part(folder / "model.part", "0123456789");
  GrowingFileDigest digest(part.fd(), 100);
  EXPECT_THROW(digest.finishHex(), FileError);
}
