#include "Intelligence/FrameSearch/FrameEmbedder.h"

namespace murmory::ai {

using Code = FrameEmbedderErrorCode;

FrameEmbedderError FrameEmbedderError::modelFolder(std::string detail) {
  return {Code::modelFolder, "The visual search model's files can't be used: " + detail, detail, 0, 0};
}

FrameEmbedderError FrameEmbedderError::unexpectedDimension(std::int64_t expected, std::int64_t got) {
  return {Code::unexpectedDimension,
          "The visual search model returned " + std::to_string(got) + " numbers where " + std::to_string(expected) +
              " were expected.",
          {}, expected, got};
}

FrameEmbedderError FrameEmbedderError::internalError(std::string detail) {
  return {Code::internalError, "Visual search failed: " + detail, detail, 0, 0};
}

FrameEmbedderError FrameEmbedderError::notLoaded() { return {Code::notLoaded, "The visual search model is not loaded.", {}, 0, 0}; }

FrameEmbedderError FrameEmbedderError::invalidEmbedding() {
  return {Code::invalidEmbedding, "The visual search model returned a result that can't be used.", {}, 0, 0};
}

FrameEmbedderError FrameEmbedderError::textNeedsFullTokenizer() {
  return {Code::textNeedsFullTokenizer, "The visual search model was loaded for frames only, so it can't read a question.",
          {}, 0, 0};
}

}  // namespace murmory::ai
