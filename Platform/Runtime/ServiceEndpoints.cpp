#include "Platform/Runtime/ServiceEndpoints.h"

namespace murmory::platform {

const ServiceEndpoints ServiceEndpoints::standard{};

}  // namespace murmory::platform
