#include "Platform/SystemLanguageModel.h"

namespace murmory::platform {

bool GenerationSchema::operator==(const GenerationSchema& other) const {
  if (typeName != other.typeName || description != other.description ||
      properties.size() != other.properties.size()) {
    return false;
  }
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const auto& a = properties[i];
    const auto& b = other.properties[i];
    if (a.name != b.name || a.description != b.description || a.kind != b.kind || a.isOptional != b.isOptional ||
        a.maximumCount != b.maximumCount || static_cast<bool>(a.elementSchema) != static_cast<bool>(b.elementSchema)) {
      return false;
    }
    if (a.elementSchema && !(*a.elementSchema == *b.elementSchema)) return false;
  }
  return true;
}

}  // namespace murmory::platform
