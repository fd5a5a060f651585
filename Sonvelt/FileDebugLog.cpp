#include "Sonvelt/FileDebugLog.h"

namespace murmory::sonvelt {

const platform::Logger& fileDebugLogger() {
  static const platform::Logger log("Sonvelt");
  return log;
}

void fileDebugLog(platform::LogLiteral message) { fileDebugLogger().debug(message); }

}  // namespace murmory::sonvelt
