#pragma once
// A generation front that keeps the newest claimed token and refuses older ones, as the engine
// does, and answers generations by script.
#include <asio.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/GenerationFront.h"
#include "Platform/Concurrency.h"

namespace murmory::ai::testing {

class FakeGenerationFront : public GenerationFront {
 public:
  enum class Backend { none, onDevice, local, openAI, gemini, cloud };
  enum class Script { reply, failOnDevice, waitForCancel, fail };

  static asio::awaitable<void> yield() {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  asio::awaitable<bool> claimBackendActivation(std::uint64_t token) override {
    co_await yield();
    if (token <= newest) co_return false;
    newest = token;
    co_return true;
  }
  asio::awaitable<bool> setOnDeviceBackend(std::uint64_t token) override {
    co_await yield();
    co_return set(token, Backend::onDevice);
  }
  asio::awaitable<bool> setLocalModelBackend(std::shared_ptr<platform::LanguageModel> model, std::uint64_t token) override {
    co_await yield();
    bool ok = set(token, Backend::local);
    if (ok) localModel = std::move(model);
    co_return ok;
  }
  asio::awaitable<bool> setOpenAIBackend(std::string, std::optional<std::string> baseURL, std::string, float,
                                         std::uint64_t token) override {
    co_await yield();
    bool ok = set(token, Backend::openAI);
    if (ok) openAIBaseURL = baseURL;
    co_return ok;
  }
  asio::awaitable<bool> setGeminiBackend(std::string, std::string, float, std::uint64_t token) override {
    co_await yield();
    co_return set(token, Backend::gemini);
  }
  asio::awaitable<bool> setMurmoryCloudBackend(std::string, std::uint64_t token) override { co_return set(token, Backend::cloud); }
  asio::awaitable<bool> unload(std::uint64_t token) override {
    co_await yield();
    if (token != newest) co_return false;
    backend = Backend::none;
    localModel.reset();
    co_return true;
  }
  asio::awaitable<void> generate(GenerationRequest request, std::function<void(std::string_view)> onPiece) override {
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    ++generations;
    if (script == Script::failOnDevice && backend == Backend::onDevice)
      throw AppleFoundationModelBackendError::of(AppleFoundationModelBackendError::Code::assetsUnavailable);
    if (script == Script::fail) throw std::runtime_error("no model is loaded");
    std::optional<std::string> whole;
    {
      std::lock_guard lock(mutex);
      whole = answer;
    }
    if (whole) {
      onPiece(*whole);
      co_return;
    }
    if (script == Script::waitForCancel) {
      waiting = true;
      try {
        // Stands for a long decode: only the consumer leaving ends it.
        co_await platform::sleepFor(std::chrono::hours(1));
      } catch (...) {
        cancelled = true;
        waiting = false;
        throw;
      }
    }
    onPiece("reply from ");
    onPiece(backend == Backend::local ? "local" : "other");
  }

  bool set(std::uint64_t token, Backend kind) {
    if (token != newest) return false;
    backend = kind;
    return true;
  }

  std::atomic<std::uint64_t> newest{0};
  std::atomic<Backend> backend{Backend::none};
  std::shared_ptr<platform::LanguageModel> localModel;
  std::optional<std::string> openAIBaseURL;
  std::atomic<Script> script{Script::reply};
  std::atomic<int> generations{0};
  std::atomic<bool> waiting{false};
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<GenerationRequest> requests;  // REQUIRES: mutex
  std::optional<std::string> answer;        // REQUIRES: mutex; when set, every reply is this text
};

class ScriptedOnDeviceModel : public OnDeviceModel {
 public:
  asio::awaitable<AppleModelAvailability> availability() override {
    co_return available ? AppleModelAvailability::available()
                     : AppleModelAvailability::unavailable(AppleModelUnavailableReason::unsupportedOS);
  }
  std::atomic<bool> available{false};
};

}  // namespace murmory::ai::testing
