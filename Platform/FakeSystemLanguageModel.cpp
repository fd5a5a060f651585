#include "Platform/FakeSystemLanguageModel.h"

namespace murmory::platform {

namespace {
std::optional<std::int64_t> counted(bool fails, std::optional<std::int64_t> value) {
  if (fails) throw SystemLanguageModelError(SystemLanguageModelErrorCode::other, "The count failed.");
  return value;
}
}  // namespace

class FakeSystemLanguageModelSession final : public SystemLanguageModelSession {
 public:
  FakeSystemLanguageModelSession(std::shared_ptr<FakeSystemLanguageModel> model, std::string instructions)
      : model_(std::move(model)), instructions_(std::move(instructions)) {}

  std::string respond(const std::string& prompt, const SystemGenerationOptions& options, std::stop_token stop) override {
    auto reply = model_->take({instructions_, prompt, FakeSystemLanguageModel::CallKind::respond, options, "", false}, stop);
    if (reply.error) std::rethrow_exception(reply.error);
    return reply.text;
  }
  nlohmann::json respond(const std::string& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                         const SystemGenerationOptions& options, std::stop_token stop) override {
    auto reply = model_->take({instructions_, prompt, FakeSystemLanguageModel::CallKind::respondGuided, options,
                               schema.typeName, includeSchemaInPrompt},
                              stop);
    if (reply.error) std::rethrow_exception(reply.error);
    return reply.content;
  }
  void streamResponse(const std::string& prompt, const SystemGenerationOptions& options,
                      const std::function<void(const std::string&)>& onSnapshot, std::stop_token stop) override {
    auto reply = model_->take({instructions_, prompt, FakeSystemLanguageModel::CallKind::stream, options, "", false}, stop);
    for (const auto& snapshot : reply.snapshots) onSnapshot(snapshot);
    if (reply.error) std::rethrow_exception(reply.error);
  }

 private:
  std::shared_ptr<FakeSystemLanguageModel> model_;
  std::string instructions_;
};

void FakeSystemLanguageModel::addReply(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::vector<FakeSystemLanguageModel::Call> FakeSystemLanguageModel::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeSystemLanguageModel::sessionsMade() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

bool FakeSystemLanguageModel::waitUntilBlocked(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return blocked_; });
}

bool FakeSystemLanguageModel::waitUntilStopped(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return stopped_; });
}

std::optional<std::int64_t> FakeSystemLanguageModel::tokenCount(std::string_view prompt) {
  if (promptTokenCounter && !countsFail) return promptTokenCounter(prompt);
  return counted(countsFail, promptTokens);
}

std::optional<std::int64_t> FakeSystemLanguageModel::instructionsTokenCount(std::string_view) {
  return counted(countsFail, instructionsTokens);
}

std::optional<std::int64_t> FakeSystemLanguageModel::schemaTokenCount(const GenerationSchema&) {
  return counted(countsFail, schemaTokens);
}

std::unique_ptr<SystemLanguageModelSession> FakeSystemLanguageModel::makeSession(const std::string& instructions) {
  {
    std::lock_guard lock(mutex_);
    ++sessions_;
  }
  return std::make_unique<FakeSystemLanguageModelSession>(shared_from_this(), instructions);
}

FakeSystemLanguageModel::Reply FakeSystemLanguageModel::take(Call call, std::stop_token stop) {
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (replies_.empty()) {
      reply.error = std::make_exception_ptr(SystemLanguageModelError(SystemLanguageModelErrorCode::other, "No scripted reply."));
      return reply;
    }
    reply = std::move(replies_.front());
    replies_.pop_front();
  }
  if (reply.waitForStop) {
    std::unique_lock lock(mutex_);
    blocked_ = true;
    changed_.notify_all();
    std::condition_variable_any wake;
    wake.wait(lock, stop, [] { return false; });
    stopped_ = true;
    changed_.notify_all();
    throw SystemLanguageModelError(SystemLanguageModelErrorCode::cancelled, "The request was cancelled.");
  }
  return reply;
}

}  // namespace murmory::platform
