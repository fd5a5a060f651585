#include "Sonvelt/FileDebugLog.h"

namespace murmory::sonvelt {

const platform::Logger& fileDebugLogger() {
  static const platform::Logger log("Sonvelt");
  return log;
}

void fileDebugLog(std::string_view message) { fileDebugLogger().debug("{}", platform::pub(message)); }

}  // namespace murmory::sonvelt
