// Test executables run with a runtime folder of their own, made fresh for each process before any
// test: what a process leaves there for the user's other processes (the compute budget's board of
// the computations running) is then never read by the other test processes the suite runs beside
// it, nor by the user's own session, and none of theirs reaches a test. A test that needs another
// runtime folder sets its own, as before. A test's own run of its executable (a death test's
// child) shares the test's folder, as a user's processes share their session's: made afresh, it
// was left behind by a child that ends without running the process's exit.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "support/TempFolder.h"

namespace {

constexpr const char* madeVariable = "MURMORY_TEST_RUNTIME_DIR";

class PrivateRuntimeFolder {
 public:
  PrivateRuntimeFolder() {
    const char* made = ::getenv(madeVariable);
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    if (made != nullptr && runtime != nullptr && std::strcmp(made, runtime) == 0 &&
        std::filesystem::is_directory(made, error))
      return;
    folder_ = murmory::testing::makeTempDir("murmory-run-");
    owner_ = ::getpid();
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    ::setenv(madeVariable, folder_.c_str(), 1);
  }
  ~PrivateRuntimeFolder() {
    // A child a test forked that exits normally leaves the folder to the process that made it.
    if (folder_.empty() || ::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
  pid_t owner_ = 0;
};

[[maybe_unused]] const PrivateRuntimeFolder privateRuntimeFolder;

}  // namespace
