// When the relay launches this test program as "murmory", it plays the application: it reports what
// it inherited from the relay, then serves the socket folder until the test ends it.
#include "MCPHelper/RelayHarness.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace murmory::relay::test {
namespace {

std::string linkTarget(const std::string& path) {
  char target[4096];
  ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

[[noreturn]] void runFakeApplication(const std::string& reportPath) {
  json report = {{"pid", ::getpid()}, {"sessionLeader", ::getsid(0) == ::getpid()}};
  for (int fd = 0; fd <= 2; ++fd) report["stream" + std::to_string(fd)] = linkTarget("/proc/self/fd/" + std::to_string(fd));
  json others = json::array();
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(folder)) {
      int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(folder)) continue;
      others.push_back(fd);
    }
    ::closedir(folder);
  }
  report["otherDescriptors"] = others;
  {
    std::ofstream out(reportPath + ".tmp");
    out << report.dump();
  }
  std::rename((reportPath + ".tmp").c_str(), reportPath.c_str());

  const char* folder = std::getenv("MURMORY_MCP_SOCKET_DIR");
  TestApplication application(folder != nullptr ? folder : "");
  // The test ends this process by its id; the limit only guards against a test that failed first.
  std::this_thread::sleep_for(30s);
  ::_exit(0);
}

[[maybe_unused]] const bool fakeApplication = [] {
  const char* report = std::getenv(kFakeApplicationReport);
  if (report != nullptr) runFakeApplication(report);
  return false;
}();

}  // namespace
}  // namespace murmory::relay::test
