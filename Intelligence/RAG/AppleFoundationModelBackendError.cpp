#include "Intelligence/RAG/AppleFoundationModelBackendError.h"

#include "Platform/SystemLanguageModel.h"

namespace murmory::ai {

namespace {

using Code = AppleFoundationModelBackendErrorCode;
using platform::SystemLanguageModelError;
using platform::SystemLanguageModelErrorCode;

std::string plainDescription(Code code) {
  switch (code) {
    case Code::assetsUnavailable:
      return "Apple\u2019s on-device model assets became unavailable.";
    case Code::rateLimited:
      return "Apple\u2019s on-device model is temporarily busy.";
    case Code::guardrailViolation:
      return "The request was blocked by Apple\u2019s on-device safety guardrails.";
    case Code::unsupportedLanguage:
      return "Apple\u2019s on-device model does not support this language.";
    case Code::contextWindowExceeded:
      return "The request exceeded Apple\u2019s on-device context window.";
    case Code::refused:
      return "Apple\u2019s on-device model declined this request.";
    case Code::unavailable:
    case Code::generationFailed:
      break;
  }
  return "Apple on-device generation failed.";
}

AppleFoundationModelBackendError fromKind(AppleModelFailure::Kind kind) {
  switch (kind) {
    case AppleModelFailure::Kind::rateLimited:
      return AppleFoundationModelBackendError::of(Code::rateLimited);
    case AppleModelFailure::Kind::guardrailViolation:
      return AppleFoundationModelBackendError::of(Code::guardrailViolation);
    case AppleModelFailure::Kind::unsupportedLanguage:
      return AppleFoundationModelBackendError::of(Code::unsupportedLanguage);
    case AppleModelFailure::Kind::contextWindowExceeded:
      return AppleFoundationModelBackendError::of(Code::contextWindowExceeded);
    case AppleModelFailure::Kind::refused:
      return AppleFoundationModelBackendError::of(Code::refused);
  }
  return AppleFoundationModelBackendError::of(Code::refused);
}

}  // namespace

AppleFoundationModelBackendError AppleFoundationModelBackendError::unavailable(AppleModelUnavailableReason reason) {
  return AppleFoundationModelBackendError(Code::unavailable, ai::userMessage(reason), reason, "");
}

AppleFoundationModelBackendError AppleFoundationModelBackendError::generationFailed(const std::string& message) {
  return AppleFoundationModelBackendError(Code::generationFailed, "Apple on-device generation failed: " + message,
                                          std::nullopt, message);
}

AppleFoundationModelBackendError AppleFoundationModelBackendError::of(Code code) {
  return AppleFoundationModelBackendError(code, plainDescription(code), std::nullopt, "");
}

bool AppleFoundationModelBackendError::allowsMLXFallback() const {
  return code() == Code::unavailable || code() == Code::assetsUnavailable || code() == Code::rateLimited;
}

std::string describeError(std::exception_ptr error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

AppleModelFailure AppleLanguageModelErrorReader::failure(const std::string& caseName, const std::string& message) {
  using Kind = AppleModelFailure::Kind;
  if (caseName == "contextSizeExceeded") return {Kind::contextWindowExceeded};
  if (caseName == "rateLimited") return {Kind::rateLimited};
  if (caseName == "guardrailViolation") return {Kind::guardrailViolation};
  if (caseName == "unsupportedGenerationGuide") return {Kind::guardrailViolation};
  if (caseName == "refusal") return {Kind::refused};
  if (caseName == "unsupportedLanguageOrLocale") return {Kind::unsupportedLanguage};
  return {message};
}

std::optional<AppleModelFailure> AppleLanguageModelErrorReader::failure(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const platform::NamedCaseError& named) {
    if (named.typeName() != "LanguageModelError" || !named.caseName()) return std::nullopt;
    return failure(*named.caseName(), named.what());
  } catch (...) {
    return std::nullopt;
  }
}

AppleFoundationModelBackendError mapGenerationError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SystemLanguageModelError& platformError) {
    switch (platformError.code()) {
      case SystemLanguageModelErrorCode::exceededContextWindowSize:
        return AppleFoundationModelBackendError::of(Code::contextWindowExceeded);
      case SystemLanguageModelErrorCode::assetsUnavailable:
        return AppleFoundationModelBackendError::of(Code::assetsUnavailable);
      case SystemLanguageModelErrorCode::guardrailViolation:
      case SystemLanguageModelErrorCode::unsupportedGuide:
      case SystemLanguageModelErrorCode::decodingFailure:
        return AppleFoundationModelBackendError::of(Code::guardrailViolation);
      case SystemLanguageModelErrorCode::unsupportedLanguageOrLocale:
        return AppleFoundationModelBackendError::of(Code::unsupportedLanguage);
      case SystemLanguageModelErrorCode::rateLimited:
      case SystemLanguageModelErrorCode::concurrentRequests:
        return AppleFoundationModelBackendError::of(Code::rateLimited);
      case SystemLanguageModelErrorCode::refusal:
        return AppleFoundationModelBackendError::of(Code::refused);
      case SystemLanguageModelErrorCode::cancelled:
      case SystemLanguageModelErrorCode::other:
        break;
    }
    return AppleFoundationModelBackendError::generationFailed(platformError.what());
  } catch (...) {
    // Not one of the kinds above: the held failure is decided on below.
  }
  const auto failure = AppleLanguageModelErrorReader::failure(error);
  if (!failure) return AppleFoundationModelBackendError::generationFailed(describeError(error));
  if (const auto* kind = std::get_if<AppleModelFailure::Kind>(&failure->value)) return fromKind(*kind);
  return AppleFoundationModelBackendError::generationFailed(std::get<std::string>(failure->value));
}

bool isRateLimited(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SystemLanguageModelError& platformError) {
    return platformError.code() == SystemLanguageModelErrorCode::rateLimited;
  } catch (...) {
    // Not one of the kinds above: the held failure is decided on below.
  }
  const auto failure = AppleLanguageModelErrorReader::failure(error);
  if (!failure) return false;
  const auto* kind = std::get_if<AppleModelFailure::Kind>(&failure->value);
  return kind != nullptr && *kind == AppleModelFailure::Kind::rateLimited;
}

}  // namespace murmory::ai
