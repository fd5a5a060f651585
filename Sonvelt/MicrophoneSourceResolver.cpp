#include "Sonvelt/MicrophoneSourceResolver.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "Platform/Unicode.h"

namespace murmory::sonvelt {
namespace {

std::string lower(std::string_view text) { return platform::unicode::lowercased(text); }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

const std::vector<std::string>& MicrophoneSourceResolver::knownBrowserBundleIDPrefixes() {
  static const std::vector<std::string> list = {
      "com.google.Chrome",    "org.chromium.Chromium",   "com.microsoft.edgemac",         "com.brave.Browser",
      "company.thebrowser",   "com.operasoftware.Opera", "com.vivaldi.Vivaldi",           "org.mozilla.firefox",
      "org.mozilla.nightly",  "app.zen-browser.zen",     "net.waterfox.waterfox",         "io.gitlab.librewolf-community",
      "one.ablaze.floorp",    "com.apple.Safari",        "com.kagi.kagimacOS"};
  return list;
}

const std::vector<std::string>& MicrophoneSourceResolver::webKitBrowserBundleIDs() {
  static const std::vector<std::string> list = {"com.apple.Safari", "com.apple.SafariTechnologyPreview",
                                                "com.kagi.kagimacOS"};
  return list;
}

bool MicrophoneSourceResolver::isKnownBrowser(std::string_view bundleID) {
  auto id = lower(bundleID);
  for (const auto& prefix : knownBrowserBundleIDPrefixes()) {
    if (startsWith(id, lower(prefix))) return true;
  }
  return false;
}

std::optional<std::string> MicrophoneSourceResolver::outermostAppBundlePath(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in{std::string(path)};
  while (std::getline(in, part, '/')) {
    if (!part.empty()) parts.push_back(part);
  }
  std::string result;
  for (const auto& p : parts) {
    result += "/" + p;
    auto l = lower(p);
    if (l.size() >= 4 && l.compare(l.size() - 4, 4, ".app") == 0) return result;
  }
  return std::nullopt;
}

std::vector<std::int32_t> MicrophoneSourceResolver::ancestorPIDs(
    std::int32_t pid, const std::function<std::optional<std::int32_t>(std::int32_t)>& parentOf) {
  std::vector<std::int32_t> chain;
  std::int32_t current = pid;
  while (chain.size() < 8) {
    auto parent = parentOf(current);
    if (!parent || *parent < 2) break;
    if (std::find(chain.begin(), chain.end(), *parent) != chain.end()) break;
    chain.push_back(*parent);
    current = *parent;
  }
  return chain;
}

std::optional<RunningAppInfo> MicrophoneSourceResolver::owningApp(std::int32_t pid,
                                                                  const std::optional<std::string>& bundleID,
                                                                  const std::optional<std::string>& processName,
                                                                  const std::optional<std::string>& executablePath,
                                                                  const std::vector<std::int32_t>& ancestorPIDs,
                                                                  const std::vector<RunningAppInfo>& runningApps) {
  // 1. A regular app with the same process.
  for (const auto& app : runningApps) {
    if (app.isRegular && app.pid == pid) return app;
  }
  // 2. The nearest ancestor that is a regular app decides alone.
  bool rule2Done = false;
  for (std::int32_t ancestor : ancestorPIDs) {
    for (const auto& app : runningApps) {
      if (!app.isRegular || app.pid != ancestor) continue;
      rule2Done = true;
      if (executablePath && app.bundlePath) {
        if (startsWith(*executablePath, *app.bundlePath + "/")) return app;
      } else if (nonEmpty(bundleID)) {
        return app;
      }
      break;
    }
    if (rule2Done) break;
  }
  // 3. The outermost bundle the executable lies in.
  if (executablePath) {
    if (auto bundle = outermostAppBundlePath(*executablePath)) {
      std::optional<RunningAppInfo> first;
      for (const auto& app : runningApps) {
        if (app.bundlePath != bundle) continue;
        if (app.isRegular) return app;
        if (!first) first = app;
      }
      if (first) return first;
    }
  }
  // 4. By the process's own identifier.
  if (nonEmpty(bundleID)) {
    if (startsWith(*bundleID, "com.apple.WebKit.")) {
      std::optional<RunningAppInfo> best;
      if (processName) {
        for (const auto& app : runningApps) {
          if (!app.isRegular || !nonEmpty(app.name)) continue;
          if (processName->find(*app.name) == std::string::npos) continue;
          if (!best || app.name->size() > best->name->size()) best = app;
        }
      }
      if (best) return best;
      for (const auto& browser : webKitBrowserBundleIDs()) {
        for (const auto& app : runningApps) {
          if (app.isRegular && app.bundleID == browser) return app;
        }
      }
    }
    auto id = lower(*bundleID);
    std::optional<RunningAppInfo> best;
    for (const auto& app : runningApps) {
      if (!app.isRegular || !app.bundleID) continue;
      if (!startsWith(id, lower(*app.bundleID) + ".")) continue;
      if (!best || app.bundleID->size() > best->bundleID->size()) best = app;
    }
    if (best) return best;
  }
  // 5. Any app with the same process.
  for (const auto& app : runningApps) {
    if (app.pid == pid) return app;
  }
  return std::nullopt;
}

std::optional<MicrophoneSource> MicrophoneSourceResolver::source(
    std::int32_t pid, const std::optional<std::string>& bundleID, const std::optional<std::string>& processName,
    const std::optional<std::string>& executablePath, const std::vector<std::int32_t>& ancestors,
    const std::vector<RunningAppInfo>& runningApps, const std::function<bool(const std::string&)>& opensWebLinks) {
  auto owner = owningApp(pid, bundleID, processName, executablePath, ancestors, runningApps);
  std::optional<std::string> id = owner && owner->bundleID ? owner->bundleID : bundleID;
  if (!nonEmpty(id)) return std::nullopt;
  MicrophoneSource result;
  result.bundleID = *id;
  bool webLinks = false;
  if (owner) {
    result.name = owner->name ? *owner->name : processName ? *processName : *id;
    result.pid = owner->pid;
    webLinks = owner->bundlePath && opensWebLinks && opensWebLinks(*owner->bundlePath);
  } else {
    result.name = processName ? *processName : *id;
  }
  result.isBrowser = isKnownBrowser(result.bundleID) || webLinks;
  return result;
}

std::vector<MicrophoneSource> MicrophoneSourceResolver::liveSources(
    const std::vector<MediaDeviceMonitor::MicrophoneUsage>& usages) {
  if (usages.empty()) return {};
  auto apps = platform::runningApplications();
  auto handlers = platform::webLinkHandlerPaths();
  auto opens = [&handlers](const std::string& path) { return handlers.count(path) > 0; };
  std::vector<MicrophoneSource> result;
  for (const auto& usage : usages) {
    std::optional<std::string> exe;
    if (auto path = platform::executablePath(usage.pid)) exe = path->string();
    auto chain = ancestorPIDs(usage.pid, [](std::int32_t p) { return platform::parentPid(p); });
    if (auto s = source(usage.pid, usage.bundleID, usage.appName, exe, chain, apps, opens)) result.push_back(*s);
  }
  return result;
}

}  // namespace murmory::sonvelt
