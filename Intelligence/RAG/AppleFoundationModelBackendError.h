#pragma once
// The one error of the on-device backend, whatever the platform raised, and the reading of the
// platform's errors onto it.
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "Intelligence/RAG/AppleFoundationModelGenerating.h"
#include "Platform/Error.h"

namespace murmory::ai {

enum class AppleFoundationModelBackendErrorCode {
  unavailable,
  generationFailed,
  assetsUnavailable,
  rateLimited,
  guardrailViolation,
  unsupportedLanguage,
  contextWindowExceeded,
  refused,
};

class AppleFoundationModelBackendError : public platform::TypedError<AppleFoundationModelBackendErrorCode> {
 public:
  using Code = AppleFoundationModelBackendErrorCode;

  static AppleFoundationModelBackendError unavailable(AppleModelUnavailableReason reason);
  static AppleFoundationModelBackendError generationFailed(const std::string& message);
  // The cases without a payload.
  static AppleFoundationModelBackendError of(Code code);

  const std::optional<AppleModelUnavailableReason>& reason() const { return reason_; }
  const std::string& message() const { return message_; }
  // Whether a caller may answer the same request with the downloaded local model instead.
  bool allowsMLXFallback() const;
  std::string errorDescription() const { return what(); }

  // Same case, and the same reason or message.
  bool operator==(const AppleFoundationModelBackendError& other) const {
    return code() == other.code() && reason_ == other.reason_ && message_ == other.message_;
  }

 private:
  AppleFoundationModelBackendError(Code code, const std::string& description,
                                   std::optional<AppleModelUnavailableReason> reason, std::string message)
      : TypedError(code, description), reason_(reason), message_(std::move(message)) {}
  std::optional<AppleModelUnavailableReason> reason_;
  std::string message_;
};

// What the reader makes of a framework error: one of five kinds, or a message.
struct AppleModelFailure {
  enum class Kind { rateLimited, guardrailViolation, unsupportedLanguage, contextWindowExceeded, refused };
  std::variant<Kind, std::string> value;
  bool operator==(const AppleModelFailure&) const = default;
};

struct AppleLanguageModelErrorReader {
  // Reads an error that names itself "LanguageModelError" by its case; absent for anything else.
  static std::optional<AppleModelFailure> failure(std::exception_ptr error);
  static AppleModelFailure failure(const std::string& caseName, const std::string& message);
};

// Any error (not already an AppleFoundationModelBackendError) onto the backend's error.
AppleFoundationModelBackendError mapGenerationError(std::exception_ptr error);
// Whether the error is the platform's load refusal, the one case the backend retries.
bool isRateLimited(std::exception_ptr error);
// The localized description of any error.
std::string describeError(std::exception_ptr error);

}  // namespace murmory::ai
