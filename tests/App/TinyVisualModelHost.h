// A loopback host of a tiny visual model (a 70,000-byte text file and a 30,000-byte projector),
// named in the settings under `config` as the catalog the visual model installs from.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Runtime/Sha256.h"
#include "support/ScriptedHttpHost.h"

namespace murmory::testing {

class TinyVisualModelHost {
 public:
  // `midway`, when given, is called half-way through each answer with the text file, before the rest is sent.
  explicit TinyVisualModelHost(const std::filesystem::path& config, std::function<void()> midway = {})
      : midway_(std::move(midway)) {
    const nlohmann::json catalog{
        {"version", "tiny-v1"},
        {"baseURLs", {host_.base()}},
        {"dimension", 16},
        {"files",
         {{{"path", "text.gguf"}, {"size", 70'000}, {"sha256", platform::Sha256::hex(*text_)}},
          {{"path", "mmproj.gguf"}, {"size", 30'000}, {"sha256", platform::Sha256::hex(*projector_)}}}}};
    std::filesystem::create_directories(config);
    std::ofstream(config / "settings.json") << nlohmann::json{{"frameSearchModelCatalog", catalog.dump()}}.dump();
  }
  // How many times the text file was asked for.
  std::size_t textRequests() const {
    std::size_t n = 0;
    for (const auto& request : host_.requests()) n += request.method == "GET" && request.path == "/text.gguf";
    return n;
  }

 private:
  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>(std::string(70'000, 't'));
  std::shared_ptr<const std::string> projector_ = std::make_shared<const std::string>(std::string(30'000, 'p'));
  std::function<void()> midway_;
  ScriptedHttpHost host_{[this](const ScriptedHttpHost::Request& request) {
    const bool text = request.path == "/text.gguf";
    auto reply = ScriptedHttpHost::serve(text ? text_ : projector_, request);
    if (text && midway_) {
      reply.pauseAfter = 35'000;
      reply.atPause = midway_;
    }
    return reply;
  }};
};

}  // namespace murmory::testing
