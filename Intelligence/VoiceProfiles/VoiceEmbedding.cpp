#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"

#include <cmath>

#include "Database/EmbeddingBlob.h"

// The sums below must be computed exactly in index order: a contracted multiply-add gives other bits.
#pragma GCC optimize("fp-contract=off")

namespace murmory::ai {

std::vector<std::byte> VoiceEmbedding::encode(std::span<const float> embedding) {
  return db::encodeEmbedding(embedding);
}

std::optional<std::vector<float>> VoiceEmbedding::decode(std::span<const std::byte> blob) {
  if (blob.empty() || blob.size() % 4 != 0) return std::nullopt;
  return db::decodeEmbedding(blob);
}

float VoiceEmbedding::cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0;
  float dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    float p = a[i] * b[i];
    dot = dot + p;
    float qa = a[i] * a[i];
    aa = aa + qa;
    float qb = b[i] * b[i];
    bb = bb + qb;
  }
  float denominator = std::sqrt(aa) * std::sqrt(bb);
  if (denominator > 0 && std::isfinite(denominator)) return dot / denominator;
  return 0;
}

std::optional<std::vector<float>> VoiceEmbedding::normalized(std::span<const float> embedding) {
  if (embedding.empty()) return std::nullopt;
  float sum = 0;
  for (float x : embedding) {
    if (!std::isfinite(x)) return std::nullopt;
    float q = x * x;
    sum = sum + q;
  }
  if (!(sum > 0)) return std::nullopt;
  float root = std::sqrt(sum);
  if (!std::isfinite(root)) return std::nullopt;
  std::vector<float> out(embedding.size());
  for (std::size_t i = 0; i < embedding.size(); ++i) out[i] = embedding[i] / root;
  return out;
}

std::optional<std::vector<float>> VoiceEmbedding::mean(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty()) return std::nullopt;
  std::size_t dimension = embeddings.front().size();
  if (dimension == 0) return std::nullopt;
  for (const auto& e : embeddings)
    if (e.size() != dimension) return std::nullopt;
  std::vector<float> sum(dimension, 0.0f);
  for (const auto& e : embeddings)
    for (std::size_t i = 0; i < dimension; ++i) sum[i] += e[i];
  float count = static_cast<float>(embeddings.size());
  for (float& x : sum) x /= count;
  return sum;
}

}  // namespace murmory::ai
