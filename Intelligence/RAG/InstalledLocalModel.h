#pragma once
// The installed local model as the stand-in for the system's on-device model sees it: the model the
// AI service would use (the selected catalog model, else the one the fallback selection picks
// among those on disk), available when a verified copy is installed and AI is on. Not ready while
// it downloads or loads; not eligible when none is installed or nothing can run it; turned off
// when AI is. Every answer is read afresh from the settings and the disk. The weights are the one
// copy the AI service's local backend uses (SharedLanguageModels); the copy loaded for the stand-in
// is kept for a while after its last use, so refreshes a minute apart don't load it every time,
// and let go when the model stops being available.
//
// Safe for concurrent use from any thread; calls block on the disk (and on a load).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "Intelligence/RAG/LocalModelFiles.h"
#include "Platform/Runtime/LocalSystemLanguageModel.h"
#include "Platform/Runtime/SharedLanguageModels.h"

namespace murmory::platform {
class UserDefaults;
}

namespace murmory::ai {

class InstalledLocalModel final : public platform::LocalModelProvider,
                                  public std::enable_shared_from_this<InstalledLocalModel> {
 public:
  struct Dependencies {
    platform::UserDefaults* defaults = nullptr;  // none: the standard settings
    LocalModelFiles::Roots roots = LocalModelFiles::defaultRoots();
    ModelDownloadTable downloadTable = standardModelDownloadTable();
    // Whether the runtime has a device to run a model on; none: the runtime's backend probe.
    std::function<bool()> localComputeAvailable;
    platform::SharedLanguageModels* models = nullptr;  // none: the process's shared copies
    std::chrono::steady_clock::duration keepLoaded = std::chrono::minutes(2);
  };

  // The process's one, over the standard settings and folders.
  static std::shared_ptr<InstalledLocalModel> shared();
  static std::shared_ptr<InstalledLocalModel> create(Dependencies dependencies);

  platform::SystemModelAvailability availability() override;
  std::shared_ptr<platform::LanguageModel> model(std::stop_token stop) override;

 private:
  explicit InstalledLocalModel(Dependencies dependencies);
  struct Installed {
    platform::SystemModelAvailability availability;
    std::optional<std::filesystem::path> file;
  };
  Installed look() const;
  // Lets the kept copy go at `at`, or later when it has been used since.
  void releaseWhenIdle(std::chrono::steady_clock::time_point at);

  Dependencies deps_;
  LocalModelFiles files_;
  std::mutex mutex_;  // guards the three below
  std::shared_ptr<platform::LanguageModel> kept_;
  std::chrono::steady_clock::time_point lastUse_;
  bool releaseArmed_ = false;
};

}  // namespace murmory::ai
