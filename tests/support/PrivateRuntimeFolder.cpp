// Test executables run with a runtime folder of their own, made fresh for each process before any
// test: what a process leaves there for the user's other processes (the compute budget's board of
// the computations running) is then never read by the other test processes the suite runs beside
// it, nor by the user's own session, and none of theirs reaches a test. A test that needs another
// runtime folder sets its own, as before.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "support/TempFolder.h"

namespace {

class PrivateRuntimeFolder {
 public:
  PrivateRuntimeFolder() : folder_(murmory::testing::makeTempDir("murmory-run-")), owner_(::getpid()) {
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  ~PrivateRuntimeFolder() {
    // A child a test forked that exits normally leaves the folder to the process that made it.
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
  pid_t owner_;
};

[[maybe_unused]] const PrivateRuntimeFolder privateRuntimeFolder;

}  // namespace
