#pragma once
// On-device speech recognition of a live stream: one recognition per run of a recognizer, fed
// 16 kHz mono 16-bit samples as they come, answering the unsettled words (volatile) and the
// settled ones (final) in order. A recognition is used from one thread at a time; the recognizer
// may start several at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"

namespace murmory::platform {

enum class StreamingSpeechErrorCode { startFailed, decodingFailed };
class StreamingSpeechError : public TypedError<StreamingSpeechErrorCode> {
 public:
  using TypedError::TypedError;
};

struct StreamingSpeechResult {
  double start = 0;  // s on the feeder's timeline: the result's first 10-ms frame
  std::string text;
  bool isFinal = false;
  bool operator==(const StreamingSpeechResult&) const = default;
};

class StreamingRecognition {
 public:
  static constexpr int sampleRate = 16000;  // mono, 16-bit
  virtual ~StreamingRecognition() = default;
  // Feeds samples whose first one lies at `start` s on the caller's timeline, or right after the
  // previous samples when none is given. Answers the results these samples settled or changed, in
  // order. Throws StreamingSpeechError(decodingFailed): the recognition is over.
  virtual std::vector<StreamingSpeechResult> feed(std::span<const std::int16_t> samples, std::optional<double> start) = 0;
};

class StreamingSpeechRecognizer {
 public:
  virtual ~StreamingSpeechRecognizer() = default;
  // The recognizer can run on this machine at all.
  virtual bool isAvailable() const = 0;
  // BCP 47 identifiers of the locales whose models are on the machine.
  virtual std::vector<std::string> installedLocales() const = 0;
  // The supported locale equivalent to `locale` (BCP 47), or none.
  virtual std::optional<std::string> supportedLocale(std::string_view locale) const = 0;
  // A fresh recognition for an installed locale. Throws StreamingSpeechError(startFailed).
  virtual std::unique_ptr<StreamingRecognition> start(const std::string& locale) = 0;
};

}  // namespace murmory::platform
