#include "Intelligence/SummaryTemplates/SummaryTemplateStore.h"

#include <map>
#include <mutex>

#include "Platform/RandomId.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

namespace {

const platform::Logger log("SummaryTemplates");

struct Entry {
  nlohmann::json raw;
  std::optional<SummaryTemplate> decoded;  // none: kept as it is, never listed
};

// Changes of one defaults domain, one at a time.
std::mutex& changeMutex(const platform::UserDefaults& defaults) {
  static std::mutex registryMutex;
  static std::map<const platform::UserDefaults*, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(registryMutex);
  auto& slot = mutexes[&defaults];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool isReservedId(const std::string& id) { return id.rfind("builtin.", 0) == 0; }

// The stored list; none when the stored value is not a list.
std::optional<std::vector<Entry>> readEntries(const platform::UserDefaults& defaults) {
  auto value = defaults.value(SummaryTemplateStore::customKey);
  std::vector<Entry> entries;
  if (!value || value->is_null()) return entries;
  if (!value->is_array()) return std::nullopt;
  std::size_t index = 0;
  for (const auto& element : *value) {
    Entry entry{element, std::nullopt};
    try {
      entry.decoded = SummaryTemplate::fromJson(element);
    } catch (const nlohmann::json::exception&) {
      log.error("Custom summary template {} could not be read; keeping it as stored", index);
    }
    entries.push_back(std::move(entry));
    ++index;
  }
  return entries;
}

// The stored list for a change; refuses a stored value that is not a list (copied aside once).
std::vector<Entry> entriesForChange(platform::UserDefaults& defaults) {
  auto entries = readEntries(defaults);
  if (entries) return *entries;
  if (!defaults.contains(SummaryTemplateStore::unreadableBackupKey)) {
    if (auto value = defaults.value(SummaryTemplateStore::customKey))
      defaults.setValue(SummaryTemplateStore::unreadableBackupKey, *value);
  }
  log.error("Stored custom summary templates are not a list; refusing to change them");
  throw SummaryTemplateStore::StoreError(SummaryTemplateStore::StoreErrorCode::unreadable,
                                         "The saved summary templates could not be read, so they were not changed.");
}

void save(platform::UserDefaults& defaults, const std::vector<Entry>& entries) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& entry : entries) array.push_back(entry.decoded ? entry.decoded->toJson() : entry.raw);
  try {
    // Strict encoding: a text that is not UTF-8 fails here rather than being written damaged.
    (void)array.dump();
  } catch (const nlohmann::json::exception& e) {
    throw SummaryTemplateStore::StoreError(SummaryTemplateStore::StoreErrorCode::writeFailed,
                                           "The summary templates could not be saved.");
  }
  defaults.setValue(SummaryTemplateStore::customKey, array);
}

}  // namespace

std::vector<SummaryTemplate> SummaryTemplateStore::customTemplates() const {
  std::vector<SummaryTemplate> templates;
  auto entries = readEntries(*defaults_);
  if (!entries) return templates;
  for (auto& entry : *entries)
    if (entry.decoded && !isReservedId(entry.decoded->id())) templates.push_back(std::move(*entry.decoded));
  return templates;
}

std::vector<SummaryTemplate> SummaryTemplateStore::allTemplates() const {
  auto all = SummaryTemplate::builtIns();
  for (auto& t : customTemplates()) all.push_back(std::move(t));
  return all;
}

std::optional<SummaryTemplate> SummaryTemplateStore::templateWithId(const std::string& id) const {
  if (auto builtIn = SummaryTemplate::builtIn(id)) return builtIn;
  for (auto& t : customTemplates())
    if (t.id() == id) return t;
  return std::nullopt;
}

std::string SummaryTemplateStore::defaultTemplateID() const {
  if (auto stored = defaults_->optionalText(defaultIDKey); stored && templateWithId(*stored)) return *stored;
  return std::string(SummaryTemplate::defaultID);
}

SummaryTemplate SummaryTemplateStore::defaultTemplate() const {
  if (auto found = templateWithId(defaultTemplateID())) return *found;
  return SummaryTemplate::defaultTemplate();
}

bool SummaryTemplateStore::isAutoMatchEnabled() const { return defaults_->boolean(autoMatchKey, false); }

void SummaryTemplateStore::setAutoMatchEnabled(bool enabled) { defaults_->setBoolean(autoMatchKey, enabled); }

void SummaryTemplateStore::setDefaultTemplateID(const std::string& id) {
  if (id != SummaryTemplate::defaultID && templateWithId(id)) {
    defaults_->setText(defaultIDKey, id);
  } else {
    defaults_->remove(defaultIDKey);
  }
}

SummaryTemplate SummaryTemplateStore::add(const SummaryTemplate& summaryTemplate) {
  std::lock_guard lock(changeMutex(*defaults_));
  auto entries = entriesForChange(*defaults_);
  bool taken = summaryTemplate.isBuiltIn() || isReservedId(summaryTemplate.id()) || templateWithId(summaryTemplate.id());
  SummaryTemplate stored = taken ? summaryTemplate.duplicated(platform::randomUUID(), summaryTemplate.name()) : summaryTemplate;
  entries.push_back({stored.toJson(), stored});
  save(*defaults_, entries);
  return stored;
}

void SummaryTemplateStore::update(const SummaryTemplate& summaryTemplate) {
  if (SummaryTemplate::builtIn(summaryTemplate.id()))
    throw StoreError(StoreErrorCode::builtInIsReadOnly, "Built-in templates can't be changed.");
  std::lock_guard lock(changeMutex(*defaults_));
  auto entries = entriesForChange(*defaults_);
  for (auto& entry : entries) {
    if (entry.decoded && !isReservedId(entry.decoded->id()) && entry.decoded->id() == summaryTemplate.id()) {
      entry.decoded = summaryTemplate;
      save(*defaults_, entries);
      return;
    }
  }
  throw StoreError(StoreErrorCode::notFound, "No such template.");
}

void SummaryTemplateStore::remove(const std::string& id) {
  if (SummaryTemplate::builtIn(id)) throw StoreError(StoreErrorCode::builtInIsReadOnly, "Built-in templates can't be deleted.");
  std::lock_guard lock(changeMutex(*defaults_));
  auto entries = entriesForChange(*defaults_);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->decoded && !isReservedId(it->decoded->id()) && it->decoded->id() == id) {
      entries.erase(it);
      save(*defaults_, entries);
      if (defaults_->optionalText(defaultIDKey) == id) defaults_->remove(defaultIDKey);
      return;
    }
  }
  throw StoreError(StoreErrorCode::notFound, "No such template.");
}

SummaryTemplate SummaryTemplateStore::duplicate(const std::string& id) {
  auto source = templateWithId(id);
  if (!source) throw StoreError(StoreErrorCode::notFound, "No such template.");
  std::string name = platform::unicode::prefixCharacters(source->name(), SummaryTemplate::maxNameLength - 5) + " copy";
  return add(source->duplicated(platform::randomUUID(), name));
}

}  // namespace murmory::ai
