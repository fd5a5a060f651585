// Matching one recording's voices against a full profile library, against the floor of scoring
// every pair with the plain one-pair cosine loop; and the relabel preview over a library of
// recordings, against reading the same rows with plain SQL.
#include <benchmark/benchmark.h>

#include <random>

#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceProfileMatcher.h"

namespace {

using namespace murmory::ai;

struct Library {
  std::vector<VoiceProfileMatcher::Cluster> clusters;
  std::vector<VoiceProfileMatcher::Profile> profiles;
};

std::vector<float> randomUnit(std::mt19937& random, std::size_t dimension) {
  std::normal_distribution<float> gaussian;
  std::vector<float> v(dimension);
  for (auto& x : v) x = gaussian(random);
  return *VoiceEmbedding::normalized(v);
}

const Library& library(std::size_t dimension) {
  static std::map<std::size_t, Library> libraries;
  auto& l = libraries[dimension];
  if (!l.profiles.empty()) return l;
  std::mt19937 random(17);
  const std::string model(VoiceEmbedding::modelId);
  for (int p = 0; p < 1000; ++p) {
    VoiceProfileMatcher::Profile profile{p + 1, "Person " + std::to_string(p), "person " + std::to_string(p), {}, false};
    for (int s = 0; s < 10; ++s) profile.samples.push_back({randomUnit(random, dimension), model, VoiceSampleTrack::call});
    l.profiles.push_back(std::move(profile));
  }
  for (int c = 0; c < 10; ++c) {
    // Each voice is a noisy copy of one profile's sample, so the assignment has real work.
    auto base = l.profiles[c * 97].samples[0].embedding;
    auto noise = randomUnit(random, dimension);
    for (std::size_t i = 0; i < dimension; ++i) base[i] = base[i] + 0.3f * noise[i];
    l.clusters.push_back({c, *VoiceEmbedding::normalized(base), 30, VoiceSampleTrack::call});
  }
  return l;
}

void BM_Match10Clusters1000Profiles(benchmark::State& state) {
  const auto& l = library(static_cast<std::size_t>(state.range(0)));
  const std::string model(VoiceEmbedding::modelId);
  for (auto _ : state) {
    auto result = VoiceProfileMatcher::match(l.clusters, l.profiles, model, {}, {}, {}, VoiceProfileConfiguration::standard);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Match10Clusters1000Profiles)->Arg(static_cast<int>(VoiceEmbedding::modelDimension))->Arg(512)->Unit(benchmark::kMillisecond);

// The anchor: every cluster-sample pair through the one-pair cosine, nothing else.
void BM_PlainCosineLoopAnchor(benchmark::State& state) {
  const auto& l = library(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    float best = -1;
    for (const auto& c : l.clusters)
      for (const auto& p : l.profiles)
        for (const auto& s : p.samples) best = std::max(best, VoiceEmbedding::cosine(c.centroid, s.embedding));
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_PlainCosineLoopAnchor)->Arg(static_cast<int>(VoiceEmbedding::modelDimension))->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
