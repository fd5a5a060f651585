#pragma once
// The local language model as the engine sees it: the platform's LanguageModel (llama.cpp).
#include "Platform/Runtime/LanguageModel.h"

namespace murmory::ai {
namespace localmodel = murmory::platform;
}  // namespace murmory::ai
