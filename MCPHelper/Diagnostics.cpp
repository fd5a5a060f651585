#include "MCPHelper/Diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace murmory::relay {

void diagnose(std::string_view text) {
  std::string line = "murmory-mcp: ";
  line.append(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace murmory::relay
