#pragma once
// What a model that does not run on this machine never reads: the values of the library's
// credential and secret key details. Wherever one appears verbatim (or in the one-line form notes
// and screen lines give it), it becomes "[hidden]". Plain value; thread-compatible.
#include <string>
#include <string_view>
#include <vector>

#include "Database/MediaRecords.h"

namespace murmory::ai {

class HostedModelMask {
 public:
  static constexpr std::string_view maskedValue = "[hidden]";
  // The stored kinds whose values are hidden: "credential" and "secret".
  static const std::vector<std::string>& hiddenKinds();
  static bool hides(std::string_view kind);

  HostedModelMask() = default;
  // These values (an empty one hides nothing).
  explicit HostedModelMask(const std::vector<std::string>& values);
  // The values of the details of a hidden kind.
  explicit HostedModelMask(const std::vector<db::StoredKeyDetail>& details);

  // The text with every value replaced, longer values first so that one holding a shorter goes whole.
  std::string operator()(std::string text) const;
  bool empty() const { return values_.empty(); }

 private:
  void add(const std::string& value);
  std::vector<std::string> values_;  // longest first
};

}  // namespace murmory::ai
