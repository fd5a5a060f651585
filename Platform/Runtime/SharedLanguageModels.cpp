#include "Platform/Runtime/SharedLanguageModels.h"

#include <sys/stat.h>

namespace murmory::platform {

SharedLanguageModels& SharedLanguageModels::shared() {
  // Never destroyed: holders may outlive static destruction at exit.
  static auto* models = new SharedLanguageModels([](const std::filesystem::path& file, std::stop_token stop) {
    return std::shared_ptr<LanguageModel>(loadLlamaLanguageModel(file, LanguageModelConfiguration::standard, {}, stop));
  });
  return *models;
}

SharedLanguageModels::SharedLanguageModels(Loader loader) : loader_(std::move(loader)) {}

std::filesystem::path SharedLanguageModels::key(const std::filesystem::path& file) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(file, ec);
  return ec ? file.lexically_normal() : canonical;
}

SharedLanguageModels::Identity SharedLanguageModels::identityOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  return {static_cast<std::uintmax_t>(info.st_size), static_cast<std::int64_t>(info.st_dev),
          static_cast<std::int64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::shared_ptr<LanguageModel> SharedLanguageModels::load(const std::filesystem::path& file, std::stop_token stop) {
  const auto path = key(file);
  const auto identity = identityOf(path);
  std::unique_lock lock(mutex_);
  bool waited = false;
  while (true) {
    auto& entry = entries_[path];
    if (!entry.loading) {
      if (auto model = entry.model.lock(); model && entry.identity == identity) return model;
      break;
    }
    if (waited) break;  // the load we waited for failed: try ourselves
    const bool done = loaded_.wait(lock, stop, [&] { return !entries_[path].loading; });
    if (!done) throw LanguageModelError(LanguageModelErrorCode::cancelled, "Loading was cancelled.");
    waited = true;
  }
  entries_[path].loading = true;
  lock.unlock();
  std::shared_ptr<LanguageModel> model;
  try {
    model = loader_(path, stop);
  } catch (...) {
    lock.lock();
    entries_[path].loading = false;
    loaded_.notify_all();
    throw;
  }
  lock.lock();
  auto& entry = entries_[path];
  entry.loading = false;
  entry.model = model;
  entry.identity = identity;
  loaded_.notify_all();
  return model;
}

bool SharedLanguageModels::isLoading(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key(file));
  return it != entries_.end() && it->second.loading;
}

bool SharedLanguageModels::isLoaded(const std::filesystem::path& file) const {
  const auto path = key(file);
  const auto identity = identityOf(path);
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(path);
  return it != entries_.end() && !it->second.model.expired() && it->second.identity == identity;
}

std::optional<std::string> SharedLanguageModels::runningBackgroundWork() const {
  std::vector<std::shared_ptr<LanguageModel>> models;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, entry] : entries_)
      if (auto model = entry.model.lock()) models.push_back(std::move(model));
  }
  // Asked outside the lock; the last holder may drop a model here, which must not take our lock.
  for (const auto& model : models)
    if (auto work = model->runningBackgroundWork()) return work;
  return std::nullopt;
}

}  // namespace murmory::platform
