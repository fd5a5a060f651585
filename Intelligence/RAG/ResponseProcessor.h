#pragma once
// Cleans model output of reasoning blocks, chat-template tokens, prompt echoes, role prefixes and
// "Thinking..." lines: as a streaming cleaner (one processor per generated stream, pieces in
// arrival order, then flush) and as whole-reply cleaners (static, stateless, any thread).
//
// A processor's methods are safe to call from any thread; one processor serves one stream.
// Memory stays bounded while inside a reasoning block: only the tail that may begin a closing tag
// is kept.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::ai {

struct ProcessedOutput {
  std::string displayToken;                  // text to show now; often empty
  bool isThinking = false;                   // the stream is inside a reasoning block
  std::optional<std::string> statusMessage;  // at most once per block: "Thinking..."

  bool operator==(const ProcessedOutput&) const = default;
};

class ResponseProcessor {
 public:
  enum class State { normal, thinking };

  ResponseProcessor() = default;
  ResponseProcessor(const ResponseProcessor&) = delete;
  ResponseProcessor& operator=(const ResponseProcessor&) = delete;

  // Back to the state of a new processor.
  void reset();
  // One streamed piece in; what may be shown now out. Visible text is held back by at most 12
  // characters, in case they begin a tag that the next piece completes.
  ProcessedOutput processToken(std::string_view piece);
  // Releases what is held at the end of the stream (cleaned of special tokens); an unfinished
  // reasoning block is dropped.
  ProcessedOutput flush();

  State state() const;

  // A whole reply, cleaned.
  static std::string formatResponse(std::string_view text);
  static std::string stripSpecialTokens(std::string_view text);
  static std::string stripThinkingPatterns(std::string_view text);
  // Steps of formatResponse.
  static std::string stripThinkingAndReasoning(std::string_view text);
  static std::string stripPromptEchoesAndRoles(std::string_view text);

 private:
  mutable std::mutex mutex_;
  State state_ = State::normal;          // GUARDED_BY(mutex_)
  std::string buffer_;                   // GUARDED_BY(mutex_)
  bool hasEmittedThinkingStatus_ = false;  // GUARDED_BY(mutex_)
};

}  // namespace murmory::ai
