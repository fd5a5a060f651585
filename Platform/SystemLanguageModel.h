#pragma once
// The operating system's on-device language model: the stand-in for the platform framework the
// on-device backend is written against. Linux has no such model: the one implementation stands on
// the installed local model (Platform/Runtime/LocalSystemLanguageModel.h); tests also drive the
// backend through the scripted fake.
//
// Calls block; callers offload them with a stop token, which a session honours by ending its call
// with SystemLanguageModelError(cancelled) soon after the token is requested.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"

namespace murmory::platform {

enum class SystemModelUnavailableReason { deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };

struct SystemModelAvailability {
  std::optional<SystemModelUnavailableReason> unavailableReason;  // absent: available
};

// The schema of a structured answer, as data: what guided generation constrains decoding with and
// puts into the prompt.
struct GenerationSchema {
  struct Property {
    enum class Kind { string, array };
    std::string name;
    std::string description;
    Kind kind = Kind::string;
    bool isOptional = false;
    std::optional<int> maximumCount;                       // a guide on arrays
    std::shared_ptr<const GenerationSchema> elementSchema;  // for arrays of structured values
  };
  std::string typeName;
  std::optional<std::string> description;
  std::vector<Property> properties;

  bool operator==(const GenerationSchema& other) const;
};

struct SystemGenerationOptions {
  enum class Sampling { greedy, random };
  Sampling sampling = Sampling::greedy;
  double probabilityThreshold = 0;  // random sampling only
  std::optional<std::uint64_t> seed;
  double temperature = 0;
  std::int64_t maximumResponseTokens = 0;
  // A person waits for the answer: it goes ahead of background requests waiting for the model.
  // A background request names its work for whoever must wait for it ("a summary").
  bool interactive = false;
  std::string work;
};

// The platform's generation errors, by their published cases; `other` for any case not listed.
enum class SystemLanguageModelErrorCode {
  exceededContextWindowSize,
  assetsUnavailable,
  guardrailViolation,
  unsupportedGuide,
  unsupportedLanguageOrLocale,
  decodingFailure,
  rateLimited,
  concurrentRequests,
  refusal,
  cancelled,
  other,
};
class SystemLanguageModelError : public TypedError<SystemLanguageModelErrorCode> {
 public:
  using TypedError::TypedError;
};

// A framework error that is not one of the published cases but names itself: its type's simple
// name and, when it is a case of an enumeration, the case's name (for a case with values, the
// label they are reflected under).
class NamedCaseError : public Error {
 public:
  NamedCaseError(std::string typeName, std::optional<std::string> caseName, const std::string& message)
      : Error(0, message), typeName_(std::move(typeName)), caseName_(std::move(caseName)) {}
  const std::string& typeName() const { return typeName_; }
  const std::optional<std::string>& caseName() const { return caseName_; }

 private:
  std::string typeName_;
  std::optional<std::string> caseName_;
};

// One conversation with fixed instructions and no tools. Used by one caller at a time.
class SystemLanguageModelSession {
 public:
  virtual ~SystemLanguageModelSession() = default;
  // The whole text answer.
  virtual std::string respond(const std::string& prompt, const SystemGenerationOptions& options, std::stop_token stop) = 0;
  // A value of the schema's type as generated content (a JSON object); `includeSchemaInPrompt`
  // puts the schema into the prompt. A value the platform cannot decode fails with decodingFailure.
  virtual nlohmann::json respond(const std::string& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                                 const SystemGenerationOptions& options, std::stop_token stop) = 0;
  // Calls `onSnapshot` with the whole text generated so far, each time it grows; returns at the end.
  virtual void streamResponse(const std::string& prompt, const SystemGenerationOptions& options,
                              const std::function<void(const std::string& snapshot)>& onSnapshot,
                              std::stop_token stop) = 0;
};

// The one system model. Safe to use from any thread.
class SystemLanguageModel {
 public:
  virtual ~SystemLanguageModel() = default;
  virtual SystemModelAvailability availability() = 0;
  // The context window in tokens; absent where the system cannot tell.
  virtual std::optional<std::int64_t> contextSize() = 0;
  // Exact counts; absent where the system cannot count; a failing count throws.
  virtual std::optional<std::int64_t> tokenCount(std::string_view prompt) = 0;
  virtual std::optional<std::int64_t> instructionsTokenCount(std::string_view instructions) = 0;
  virtual std::optional<std::int64_t> schemaTokenCount(const GenerationSchema& schema) = 0;
  virtual std::unique_ptr<SystemLanguageModelSession> makeSession(const std::string& instructions) = 0;
};

}  // namespace murmory::platform
