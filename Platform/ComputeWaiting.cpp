#include "Platform/ComputeWaiting.h"

#include <cstdlib>

namespace murmory::platform {

bool choosePassiveComputeWaiting() {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return false;
  return ::setenv("OMP_WAIT_POLICY", "passive", 0) == 0;
}

}  // namespace murmory::platform
