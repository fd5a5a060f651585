#pragma once
// One loaded copy of each model file in the process: every holder of a model file's weights (the
// AI service's local backend, the stand-in for the system's on-device model) asks here, and gets
// the copy some other holder keeps in memory, or the one loaded for it now. A second caller for a
// file that is loading waits for that load and shares its copy. A file replaced on disk (another
// download under the same name) is loaded afresh. The copy goes when its last holder lets go.
//
// Safe for concurrent use from any thread. Loads block: callers on a loop offload them.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "Platform/Runtime/LanguageModel.h"

namespace murmory::platform {

class SharedLanguageModels {
 public:
  using Loader = std::function<std::shared_ptr<LanguageModel>(const std::filesystem::path& file, std::stop_token stop)>;

  // The process's copies, loaded by loadLlamaLanguageModel with the standard configuration.
  static SharedLanguageModels& shared();
  explicit SharedLanguageModels(Loader loader);
  SharedLanguageModels(const SharedLanguageModels&) = delete;
  SharedLanguageModels& operator=(const SharedLanguageModels&) = delete;

  // The file's model, in memory once for all holders. Throws what the loader throws; a caller that
  // waited for another's failed load tries once itself. LanguageModelError(cancelled) when `stop`
  // is requested while waiting for another's load.
  std::shared_ptr<LanguageModel> load(const std::filesystem::path& file, std::stop_token stop = {});
  // Whether the file's model is being loaded now.
  bool isLoading(const std::filesystem::path& file) const;
  // Whether a copy of the file's model is in memory now.
  bool isLoaded(const std::filesystem::path& file) const;
  // The background work one of the models in memory is generating now, if any: what a person's
  // request to it waits for.
  std::optional<std::string> runningBackgroundWork() const;

 private:
  struct Identity {
    std::uintmax_t size = 0;
    std::int64_t device = 0, inode = 0, modified = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity identity;
    std::weak_ptr<LanguageModel> model;
    bool loading = false;
  };
  static std::filesystem::path key(const std::filesystem::path& file);
  static Identity identityOf(const std::filesystem::path& file);

  Loader loader_;
  mutable std::mutex mutex_;
  std::condition_variable_any loaded_;
  std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace murmory::platform
