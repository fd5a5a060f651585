#pragma once
// `murmory search-model status|install [--metered]|cancel|remove`: the visual search model. While
// the application runs, each verb goes to its video-search service (one download at a time, which
// the application's own status shows); `install` then follows the download the application runs,
// printing its progress until it ends (Ctrl-C cancels it). Otherwise the verb runs in this process:
// `install` downloads file by file with resume and checks, printing its progress, and ends
// installed or with the reason it stopped (Ctrl-C pauses it; the next install resumes); `cancel`
// has no download to stop and says the state. Without --metered a metered network path pauses it. The catalog is the pinned model from the
// hub ("modelHubEndpoint") and a mirror ("frameSearchModelHost") when the settings name one, or a
// developer's own catalog ("frameSearchModelCatalog", JSON; its sizes and digests bind).
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Commands/ControlClient.h"
#include "Intelligence/FrameSearch/FrameSearchModelCatalog.h"
#include "Intelligence/FrameSearch/FrameSearchServing.h"

namespace murmory::platform {
class UserDefaults;
}
namespace murmory::ai {
class FrameSearchModelInstaller;
}

namespace murmory::app {

// The catalog the settings name.
ai::FrameSearchModelCatalog frameSearchModelCatalog(const platform::UserDefaults& defaults);
// The installer of that catalog at the model's own folder, fetching over the platform's HTTP
// client with the network path watched; its work runs on the worker pool. Each download goes to
// the hub and the mirror that the settings name as it starts; `defaults` must outlive the installer.
std::shared_ptr<ai::FrameSearchModelInstaller> makeFrameSearchModelInstaller(const platform::UserDefaults& defaults);

// Exit status 0 done, 1 wrong words or the operation failed. `ask` none: this process only.
int runSearchModelCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                          const platform::UserDefaults& defaults, const ControlRequest& ask = {});

}  // namespace murmory::app
