#include "Platform/Runtime/ServiceEndpoints.h"

#include <atomic>

#include "Platform/Logger.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/UserDefaults.h"

namespace murmory::platform {

const ServiceEndpoints ServiceEndpoints::standard{};

std::string ServiceEndpoints::configuredMakerBase(const UserDefaults& defaults) {
  std::string base = defaults.text(makerBaseKey);
  if (base.empty()) return standard.makerBase;
  if (isFetchableUrl(base)) return base;
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    static const Logger log("Account");
    log.error("The Murmory Cloud address in the settings ({}) is not an https address; Murmory Cloud stays off",
              pub(std::string(makerBaseKey)));
  }
  return standard.makerBase;
}

}  // namespace murmory::platform
