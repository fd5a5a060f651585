#include "Platform/Runtime/LlamaModelChecks.h"

namespace murmory::platform {

// llama.cpp asserts (ending the process) on these before any architecture's own checks; a file that
// breaks one is refused here instead.
std::string llamaShapeProblem(const GgufSummary& s, const std::string& architecture) {
  const auto number = [&](const char* name) { return s.largestInteger(architecture + "." + name); };
  const auto layers = number("block_count");
  if (!layers || *layers < 1 || *layers > 512) return "its layer count is out of bounds";
  const auto width = number("embedding_length");
  if (!width || *width < 1 || *width > (1 << 20)) return "its width is out of bounds";
  for (const char* part : {"nextn_predict_layers", "posnet.block_count", "convnext.block_count"})
    if (const auto n = number(part); n && (*n < 0 || *n > *layers)) return "it has more sub-layers than layers";
  if (s.values.count(architecture + ".classifier.activation") != 0) return "it is a classifier";
  const auto experts = number("expert_count").value_or(0);
  const auto used = number("expert_used_count").value_or(0);
  const auto groups = number("expert_group_count").value_or(0);
  const auto groupsUsed = number("expert_group_used_count").value_or(0);
  if (experts < 0 || experts > 1024 || used < 0 || used > experts) return "its expert counts are out of bounds";
  if (experts > 0) {
    if (used == 0 || groups < 0 || groups >= experts) return "its expert counts are out of bounds";
    if (groups > 1 && (experts % groups != 0 || groupsUsed <= 0 || groupsUsed >= groups))
      return "its expert groups are out of bounds";
  } else if (groups != 0) {
    return "it has expert groups without experts";
  }
  return {};
}

}  // namespace murmory::platform
