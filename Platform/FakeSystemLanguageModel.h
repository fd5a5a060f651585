#pragma once
// A scripted system language model for tests: availability, window and counts as set, and one
// scripted reply per call of a session, in order.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "Platform/SystemLanguageModel.h"

namespace murmory::platform {

class FakeSystemLanguageModel final : public SystemLanguageModel,
                                      public std::enable_shared_from_this<FakeSystemLanguageModel> {
 public:
  struct Reply {
    std::string text;                    // what respond() answers
    nlohmann::json content;              // what a guided respond() answers
    std::vector<std::string> snapshots;  // what streamResponse() hands out
    std::exception_ptr error;            // thrown after the snapshots, instead of an answer
    bool waitForStop = false;            // blocks until the call's stop token is requested

    static Reply withText(std::string text) {
      Reply r;
      r.text = std::move(text);
      return r;
    }
    static Reply withContent(nlohmann::json content) {
      Reply r;
      r.content = std::move(content);
      return r;
    }
    static Reply withSnapshots(std::vector<std::string> snapshots, std::exception_ptr error = {}) {
      Reply r;
      r.snapshots = std::move(snapshots);
      r.error = std::move(error);
      return r;
    }
    static Reply failing(std::exception_ptr error) { return withSnapshots({}, std::move(error)); }
    static Reply blocking() {
      Reply r;
      r.waitForStop = true;
      return r;
    }
  };
  enum class CallKind { respond, respondGuided, stream };
  struct Call {
    std::string instructions;
    std::string prompt;
    CallKind kind = CallKind::respond;
    SystemGenerationOptions options;
    std::string schemaType;  // guided calls
    bool includeSchemaInPrompt = false;
  };

  // Set before use.
  SystemModelAvailability availabilityValue;
  std::optional<std::int64_t> contextSizeValue;
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> instructionsTokens;
  std::optional<std::int64_t> schemaTokens;
  bool countsFail = false;
  std::function<std::int64_t(std::string_view)> promptTokenCounter;  // overrides promptTokens when set

  void addReply(Reply reply);
  std::vector<Call> calls() const;
  int sessionsMade() const;
  // Waits until a call has blocked on its stop token (a reply with waitForStop).
  bool waitUntilBlocked(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitUntilStopped(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  SystemModelAvailability availability() override { return availabilityValue; }
  std::optional<std::int64_t> contextSize() override { return contextSizeValue; }
  std::optional<std::int64_t> tokenCount(std::string_view prompt) override;
  std::optional<std::int64_t> instructionsTokenCount(std::string_view instructions) override;
  std::optional<std::int64_t> schemaTokenCount(const GenerationSchema& schema) override;
  std::unique_ptr<SystemLanguageModelSession> makeSession(const std::string& instructions) override;

 private:
  friend class FakeSystemLanguageModelSession;
  Reply take(Call call, std::stop_token stop);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Reply> replies_;
  std::vector<Call> calls_;
  int sessions_ = 0;
  bool blocked_ = false;
  bool stopped_ = false;
};

}  // namespace murmory::platform
