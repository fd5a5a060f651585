#pragma once
// Voice vectors: the embedding model they come from, their stored byte form and the pure vector
// routines every voice-profile component shares. Vectors are biometric: never log them.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace murmory::ai {

struct VoiceEmbedding {
  // Names the speaker-embedding model and its pinned revision; every stored vector carries it, and
  // vectors of different models are never compared. The revision is the one the speaker models are
  // downloaded at (ModelPins).
  static constexpr std::string_view modelId =
      "csukuangfj/speaker-embedding-models@0743f301363dec56491a490f6d6cbc9d67f9a3bf/nemo_en_titanet_small.onnx";
  // The model's vector length, for benchmarks and tests; nothing here relies on it.
  static constexpr std::size_t modelDimension = 192;

  static std::vector<std::byte> encode(std::span<const float> embedding);
  // None for an empty blob or one whose length is not a multiple of 4.
  static std::optional<std::vector<float>> decode(std::span<const std::byte> blob);
  // 0 for empty or different-length vectors and for a denominator that is not positive and finite.
  // Sums in index order in 32-bit floats, so every caller gets the same bits.
  static float cosine(std::span<const float> a, std::span<const float> b);
  static std::optional<std::vector<float>> normalized(std::span<const float> embedding);
  static std::optional<std::vector<float>> mean(const std::vector<std::vector<float>>& embeddings);
};

}  // namespace murmory::ai
