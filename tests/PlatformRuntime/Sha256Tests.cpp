#include "Platform/Runtime/Sha256.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/FileUtil.h"
#include "support/TempFolder.h"

using namespace murmory::platform;

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 hasher;
  for (char c : std::string("abc")) hasher.update(std::string_view(&c, 1));
  EXPECT_EQ(hasher.finishHex(), Sha256::hex("abc"));
  // The hasher starts over after finishing.
  hasher.update("abc");
  EXPECT_EQ(hasher.finishHex(), Sha256::hex("abc"));
}

TEST(Sha256, FilesHashAsTheirContentsAndGitBlobIdsMatchGit) {
  murmory::testing::TempFolder folder;
  std::string big(3 << 20, 'x');  // more than one read
  writeFileAtomically(folder / "big", big);
  EXPECT_EQ(Sha256::hexOfFile(folder / "big"), Sha256::hex(big));
  writeFileAtomically(folder / "hello", "hello\n");
  // `git hash-object` of "hello\n".
  EXPECT_EQ(gitBlobIdOfFile(folder / "hello"), "ce013625030ba8dba906f756967f9e9ca394464a");
  EXPECT_THROW(Sha256::hexOfFile(folder / "absent"), FileError);
}
