#pragma once
// The SHA-256 of a file that a download appends to, when the file already holds bytes from an
// earlier try: those are read back and hashed on a thread of the digest's own while the request
// goes out and the rest arrives, and the appended bytes are taken straight from the writer once
// the reading has caught up with them. So a resumed download costs the bytes it lacks, not a read
// of the whole part before its request. The digest always covers what is in the file, read from
// it, never a state saved beside it.
//
// One writer calls append(), restart() and finishHex(), one at a time. Only finishHex() waits for
// the reading (and restart(), for at most the block being read).
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/Runtime/Sha256.h"

namespace murmory::platform {

class GrowingFileDigest {
 public:
  // `fd`: the file, open for reading (the digest keeps a duplicate of it; none is needed when
  // `prefix` is 0). Its first `prefix` bytes are read and hashed from now on. Throws FileError
  // when the descriptor cannot be duplicated.
  GrowingFileDigest(int fd, std::uint64_t prefix);
  // Stops the reading: a download that ends early never waits for it.
  ~GrowingFileDigest();
  GrowingFileDigest(const GrowingFileDigest&) = delete;
  GrowingFileDigest& operator=(const GrowingFileDigest&) = delete;

  // `bytes` were just written at the file's end, after every byte counted before.
  void append(std::string_view bytes);
  // The file was cut back to nothing: the digest starts over with the bytes appended next.
  void restart();
  // The digest of the prefix and of every byte appended since, once the reading has caught up.
  // Throws FileError when the prefix could not be read, or the file ended before it.
  std::string finishHex();

 private:
  void read(std::stop_token stop);
  void stopReading();

  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable caughtUp_;
  Sha256 hasher_;              // the reader's while reading_, else the writer's
  std::uint64_t counted_ = 0;  // REQUIRES: mutex_ held. Bytes the digest covers: prefix and appended
  std::uint64_t hashed_ = 0;   // REQUIRES: mutex_ held. Bytes fed to hasher_ so far
  bool reading_ = false;       // REQUIRES: mutex_ held
  std::exception_ptr error_;   // REQUIRES: mutex_ held
  std::jthread reader_;
};

}  // namespace murmory::platform
