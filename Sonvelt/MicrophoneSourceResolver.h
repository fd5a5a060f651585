#pragma once
// Traces a process that takes the microphone (often a helper: a browser's renderer, an app's
// agent) to the application the user sees, and tells whether that application is a web browser.
// Stateless; any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AppIdentity.h"
#include "Sonvelt/MediaDeviceMonitor.h"

namespace murmory::sonvelt {

using RunningAppInfo = platform::RunningApplication;

struct MicrophoneSource {
  std::string bundleID;
  std::string name;
  std::optional<std::int32_t> pid;  // the owning application's process; none without one
  bool isBrowser = false;
  bool operator==(const MicrophoneSource&) const = default;
};

struct MicrophoneSourceResolver {
  MicrophoneSourceResolver() = delete;

  static const std::vector<std::string>& knownBrowserBundleIDPrefixes();
  static const std::vector<std::string>& webKitBrowserBundleIDs();

  // The sources of the given usages, in input order; usages without an identifier are left out.
  static std::vector<MicrophoneSource> liveSources(const std::vector<MediaDeviceMonitor::MicrophoneUsage>& usages);

  static std::optional<MicrophoneSource> source(std::int32_t pid, const std::optional<std::string>& bundleID,
                                                const std::optional<std::string>& processName,
                                                const std::optional<std::string>& executablePath,
                                                const std::vector<std::int32_t>& ancestorPIDs,
                                                const std::vector<RunningAppInfo>& runningApps,
                                                const std::function<bool(const std::string&)>& opensWebLinks);

  static std::optional<RunningAppInfo> owningApp(std::int32_t pid, const std::optional<std::string>& bundleID,
                                                 const std::optional<std::string>& processName,
                                                 const std::optional<std::string>& executablePath,
                                                 const std::vector<std::int32_t>& ancestorPIDs,
                                                 const std::vector<RunningAppInfo>& runningApps);

  static std::optional<std::string> outermostAppBundlePath(std::string_view path);
  static bool isKnownBrowser(std::string_view bundleID);

  // Nearest parent first; never 0 or 1; at most 8; stops at a repeat. `parentOf` reads a parent.
  static std::vector<std::int32_t> ancestorPIDs(std::int32_t pid,
                                                const std::function<std::optional<std::int32_t>(std::int32_t)>& parentOf);
};

}  // namespace murmory::sonvelt
