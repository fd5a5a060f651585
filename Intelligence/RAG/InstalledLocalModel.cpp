#include "Intelligence/RAG/InstalledLocalModel.h"

#include "Intelligence/RAG/AISettingsStore.h"
#include "Platform/Concurrency.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

using platform::SystemModelAvailability;
using platform::SystemModelUnavailableReason;

std::shared_ptr<InstalledLocalModel> InstalledLocalModel::shared() {
  static const std::shared_ptr<InstalledLocalModel> installed = create({});
  return installed;
}

std::shared_ptr<InstalledLocalModel> InstalledLocalModel::create(Dependencies dependencies) {
  return std::shared_ptr<InstalledLocalModel>(new InstalledLocalModel(std::move(dependencies)));
}

InstalledLocalModel::InstalledLocalModel(Dependencies dependencies)
    : deps_(std::move(dependencies)), files_(deps_.roots, deps_.downloadTable) {
  if (!deps_.defaults) deps_.defaults = &platform::UserDefaults::standard();
  if (!deps_.localComputeAvailable) deps_.localComputeAvailable = [] { return platform::probeLanguageModelBackend().available; };
  if (!deps_.models) deps_.models = &platform::SharedLanguageModels::shared();
}

InstalledLocalModel::Installed InstalledLocalModel::look() const {
  auto unavailable = [](SystemModelUnavailableReason reason) {
    return Installed{SystemModelAvailability{reason}, std::nullopt};
  };
  if (!AISettingsStore::isEnabled(*deps_.defaults)) return unavailable(SystemModelUnavailableReason::appleIntelligenceNotEnabled);
  if (!deps_.localComputeAvailable()) return unavailable(SystemModelUnavailableReason::deviceNotEligible);
  const auto resolution = files_.resolveFallback(AISettingsStore::selectedModelId(*deps_.defaults),
                                                 AISettingsStore::modelsThatFailedToLoad(*deps_.defaults));
  if (resolution.kind == LocalFallbackSelectionPolicy::Resolution::Kind::downloaded) {
    if (auto file = files_.resolveModelFile(resolution.modelId)) {
      if (deps_.models->isLoading(*file)) return unavailable(SystemModelUnavailableReason::modelNotReady);
      return Installed{SystemModelAvailability{}, std::move(file)};
    }
  }
  if (files_.isDownloading(resolution.modelId)) return unavailable(SystemModelUnavailableReason::modelNotReady);
  return unavailable(SystemModelUnavailableReason::deviceNotEligible);
}

SystemModelAvailability InstalledLocalModel::availability() {
  auto installed = look();
  if (installed.availability.unavailableReason) {
    // A model that went away (removed, AI switched off) is not kept in memory for it.
    std::lock_guard lock(mutex_);
    kept_.reset();
  }
  return installed.availability;
}

std::shared_ptr<platform::LanguageModel> InstalledLocalModel::model(std::stop_token stop) {
  const auto installed = look();
  if (!installed.file)
    throw platform::SystemLanguageModelError(platform::SystemLanguageModelErrorCode::assetsUnavailable,
                                             "No local model is installed.");
  auto model = deps_.models->load(*installed.file, stop);
  bool arm = false;
  {
    std::lock_guard lock(mutex_);
    kept_ = model;
    lastUse_ = std::chrono::steady_clock::now();
    arm = !releaseArmed_;
    releaseArmed_ = true;
  }
  if (arm) releaseWhenIdle(std::chrono::steady_clock::now() + deps_.keepLoaded);
  return model;
}

void InstalledLocalModel::releaseWhenIdle(std::chrono::steady_clock::time_point at) {
  auto timer = std::make_shared<asio::steady_timer>(platform::workerPool(), at);
  timer->async_wait([weak = weak_from_this(), timer](const std::error_code& error) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<platform::LanguageModel> released;  // let go of after the lock
    std::optional<std::chrono::steady_clock::time_point> later;
    {
      std::lock_guard lock(self->mutex_);
      const auto due = self->lastUse_ + self->deps_.keepLoaded;
      if (!error && std::chrono::steady_clock::now() < due && self->kept_) {
        later = due;  // used again meanwhile
      } else {
        released = std::move(self->kept_);
        self->releaseArmed_ = false;
      }
    }
    if (later) self->releaseWhenIdle(*later);
  });
}

}  // namespace murmory::ai
