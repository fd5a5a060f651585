#include "Intelligence/Connect/ConnectRecords.h"

namespace murmory::ai {

std::string_view rawValue(ConnectSearchMode mode) {
  return mode == ConnectSearchMode::keyword ? "keyword" : "semantic";
}

std::optional<ConnectSearchMode> connectSearchMode(std::string_view text) {
  if (text == "keyword") return ConnectSearchMode::keyword;
  if (text == "semantic") return ConnectSearchMode::semantic;
  return std::nullopt;
}

std::string_view rawValue(ConnectVideoMatchReason reason) {
  switch (reason) {
    case ConnectVideoMatchReason::onScreenText: return "onScreenText";
    case ConnectVideoMatchReason::visual: return "visual";
    case ConnectVideoMatchReason::onScreenTextAndVisual: return "onScreenTextAndVisual";
  }
  return "onScreenText";
}

std::optional<ConnectVideoMatchReason> connectVideoMatchReason(std::string_view text) {
  if (text == "onScreenText") return ConnectVideoMatchReason::onScreenText;
  if (text == "visual") return ConnectVideoMatchReason::visual;
  if (text == "onScreenTextAndVisual") return ConnectVideoMatchReason::onScreenTextAndVisual;
  return std::nullopt;
}

ConnectError ConnectError::notFound(const std::string& subject) {
  return ConnectError(ConnectErrorCode::notFound, subject,
                      subject + " wasn't found in Murmory. Call list_recordings to get valid ids.");
}

ConnectError ConnectError::invalidArgument(const std::string& what) {
  return ConnectError(ConnectErrorCode::invalidArgument, what, "Invalid argument: " + what);
}

ConnectError ConnectError::notReady(const std::string& message) {
  return ConnectError(ConnectErrorCode::notReady, message, message);
}

ConnectError ConnectError::videoUnavailable() {
  return ConnectError(ConnectErrorCode::videoUnavailable, {},
                      "This recording's video isn't on this computer anymore (it expired or was deleted), "
                      "so its frames can't be read. Transcript, summary and slides still work.");
}

ConnectError ConnectError::noVideo() {
  return ConnectError(ConnectErrorCode::videoUnavailable, {},
                      "This recording has no video: it was recorded as audio only, so it has no frames to read. "
                      "Transcript and summary still work.");
}

}  // namespace murmory::ai
