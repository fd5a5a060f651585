#include "Sonvelt/FileDebugLog.h"

#include "Platform/Logger.h"

namespace murmory::sonvelt {

void fileDebugLog(std::string_view message) {
  static const platform::Logger log("Sonvelt");
  log.debug("{}", platform::pub(message));
}

}  // namespace murmory::sonvelt
