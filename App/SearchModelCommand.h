#pragma once
// `murmory search-model status|install [--metered]|remove`: the visual search model from this
// process. `install` downloads it file by file with resume and checks, printing its progress, and
// ends installed or with the reason it stopped (Ctrl-C pauses it; the next install resumes).
// Without --metered a metered network path pauses it. The catalog is the pinned model from the
// hub ("modelHubEndpoint") and a mirror ("frameSearchModelHost") when the settings name one, or a
// developer's own catalog ("frameSearchModelCatalog", JSON; its sizes and digests bind).
#include <cstdio>
#include <string>
#include <vector>

#include "Intelligence/FrameSearch/FrameSearchModelCatalog.h"
#include "Intelligence/FrameSearch/FrameSearchServing.h"

namespace murmory::platform {
class UserDefaults;
}

namespace murmory::app {

// The catalog the settings name.
ai::FrameSearchModelCatalog frameSearchModelCatalog(const platform::UserDefaults& defaults);
// "installed", "not-installed", "downloading-42%", "paused-42%-cancelled", "failed", "unavailable".
std::string searchModelStateText(const ai::FrameSearchModelState& state);

// Exit status 0 done, 1 wrong words or the operation failed.
int runSearchModelCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                          const platform::UserDefaults& defaults);

}  // namespace murmory::app
