#pragma once
// The user's custom summary templates, the chosen default and the automatic-choice switch, kept in
// a user-defaults domain. Nothing is cached: every call sees what is stored at that moment.
//
// A stored element that does not decode is left out of every read and kept, verbatim and in its
// place, by every change. A stored value that is not a list at all is copied once to
// "summaryTemplates.custom.unreadable" and every change is refused (StoreError::unreadable), so the
// user's data is never overwritten. Changes to one domain are serialized, so concurrent adds all stay.
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/SummaryTemplates/SummaryTemplate.h"
#include "Platform/Error.h"

namespace murmory::platform {
class UserDefaults;
}

namespace murmory::ai {

class SummaryTemplateStore {
 public:
  enum class StoreErrorCode { builtInIsReadOnly, notFound, unreadable, writeFailed };
  class StoreError : public platform::TypedError<StoreErrorCode> {
   public:
    using TypedError::TypedError;
  };

  static constexpr const char* customKey = "summaryTemplates.custom";
  static constexpr const char* defaultIDKey = "summaryTemplates.defaultId";
  static constexpr const char* autoMatchKey = "summaryTemplates.autoMatch";
  static constexpr const char* unreadableBackupKey = "summaryTemplates.custom.unreadable";

  explicit SummaryTemplateStore(platform::UserDefaults& defaults) : defaults_(&defaults) {}

  std::vector<SummaryTemplate> customTemplates() const;
  std::vector<SummaryTemplate> allTemplates() const;
  std::optional<SummaryTemplate> templateWithId(const std::string& id) const;
  std::string defaultTemplateID() const;
  SummaryTemplate defaultTemplate() const;
  bool isAutoMatchEnabled() const;

  void setAutoMatchEnabled(bool enabled);
  void setDefaultTemplateID(const std::string& id);
  // The template as stored (a copy under a fresh id when its id is taken or reserved).
  SummaryTemplate add(const SummaryTemplate& summaryTemplate);
  void update(const SummaryTemplate& summaryTemplate);
  void remove(const std::string& id);
  SummaryTemplate duplicate(const std::string& id);

  platform::UserDefaults& defaults() const { return *defaults_; }

 private:
  platform::UserDefaults* defaults_;
};

}  // namespace murmory::ai
