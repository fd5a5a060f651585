#pragma once
// The user's names as voice learning needs them: the saved identity's full name, its first word,
// then each nickname, without empty entries or case-insensitive repeats. The AI service owns the
// identity; this reads the same keys until its loader lands.
#include <string>
#include <vector>

#include "Platform/UserDefaults.h"

namespace murmory::ai {

std::vector<std::string> userIdentityNames(const platform::UserDefaults& defaults);

}  // namespace murmory::ai
