#include "Intelligence/VoiceProfiles/VoiceRelabelPlanner.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "Intelligence/VoiceProfiles/MeetingRosterTimeline.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"

namespace murmory::ai {
namespace {

using Action = VoiceRelabelPlanner::ClusterDecision::Action;
using Segment = VoiceRelabelPlanner::Segment;

std::optional<std::string> nameKey(std::string_view name) {
  auto key = RosterNameNormalizer::nameKey(name);
  if (key && key->empty()) return std::nullopt;
  return key;
}

bool isMachineNamed(const std::optional<std::string>& source) {
  return !source || *source == "voice" || *source == "llm";
}

std::optional<std::vector<float>> unitFromBlob(const std::vector<std::byte>& blob) {
  auto decoded = VoiceEmbedding::decode(blob);
  if (!decoded) return std::nullopt;
  return VoiceEmbedding::normalized(*decoded);
}

}  // namespace

std::string_view VoiceRelabelPlanner::rawValue(Action action) {
  switch (action) {
    case Action::named: return "named";
    case Action::kept: return "kept";
    case Action::reverted: return "reverted";
    case Action::unchanged: return "unchanged";
  }
  return "unchanged";
}

std::optional<Action> VoiceRelabelPlanner::action(std::string_view raw) {
  for (auto a : {Action::named, Action::kept, Action::reverted, Action::unchanged})
    if (rawValue(a) == raw) return a;
  return std::nullopt;
}

std::optional<VoiceRelabelPlanner::Voice> VoiceRelabelPlanner::Voice::fromRow(
    const db::DatabaseManager::VoiceClusterRow& row) {
  auto unit = unitFromBlob(row.embedding);
  if (!unit) return std::nullopt;
  return Voice{row.clusterKey, row.track, std::move(*unit), row.speechSeconds, row.kind};
}

VoiceRelabelPlanner::Rejection VoiceRelabelPlanner::Rejection::fromRow(const db::DatabaseManager::VoiceRejectionRow& row,
                                                                      const std::string& modelId) {
  Rejection rejection{row.profileId, row.clusterKey, std::nullopt};
  if (row.modelId && *row.modelId == modelId && row.embedding) rejection.embedding = unitFromBlob(*row.embedding);
  return rejection;
}

std::optional<std::string> VoiceRelabelPlanner::clusterKey(const Segment& line) {
  if (!isMachineNamed(line.nameSource)) return std::nullopt;
  if (line.speakerId && (line.speakerId->starts_with(remoteKeyPrefix) ||
                         line.speakerId->starts_with(VoiceLearningSpans::roomSpeakerIdPrefix)))
    return *line.speakerId;
  if (line.nameSource == std::optional<std::string>("llm")) {
    if (auto key = nameKey(line.speaker)) return std::string(llmKeyPrefix) + *key;
  }
  return std::nullopt;
}

std::optional<std::string> VoiceRelabelPlanner::label(std::string_view key) {
  std::string_view rest;
  if (key.starts_with(remoteKeyPrefix))
    rest = key.substr(remoteKeyPrefix.size());
  else if (key.starts_with(VoiceLearningSpans::roomSpeakerIdPrefix))
    rest = key.substr(VoiceLearningSpans::roomSpeakerIdPrefix.size());
  else
    return std::nullopt;
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // A number too large for the label, or one whose successor overflows, gives no label.
  if (ec != std::errc() || end != rest.data() + rest.size() || n == std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return "Speaker " + std::to_string(n + 1);
}

std::optional<VoiceRelabelPlanner::RevertTarget> VoiceRelabelPlanner::revertTarget(const Segment& line,
                                                                                   const std::string& key,
                                                                                   const std::set<std::string>& takenKeys) {
  if (line.fallbackSpeaker && !line.fallbackSpeaker->empty()) {
    auto k = nameKey(*line.fallbackSpeaker);
    if (k && !takenKeys.contains(*k)) return RevertTarget{*line.fallbackSpeaker, "llm"};
  }
  if (auto l = label(key)) return RevertTarget{*l, std::nullopt};
  if (line.speakerId && !line.speakerId->empty() && *line.speakerId != line.speaker) {
    auto k = nameKey(*line.speakerId);
    if (k && !takenKeys.contains(*k)) {
      std::optional<std::string> source;
      if (key.starts_with(llmKeyPrefix)) source = "llm";
      return RevertTarget{*line.speakerId, source};
    }
  }
  return std::nullopt;
}

VoiceRelabelPlanner::Plan VoiceRelabelPlanner::plan(const std::vector<Segment>& lines, const std::vector<Voice>& voices,
                                                    const std::vector<VoiceProfileMatcher::Profile>& profiles,
                                                    const std::map<std::int64_t, std::string>& existingProfiles,
                                                    const std::vector<Rejection>& rejections,
                                                    const std::vector<std::string>& userNames, const std::string& modelId,
                                                    const VoiceProfileConfiguration& configuration) {
  // 1. Groups, claimed keys, excluded name keys.
  std::map<std::string, std::vector<const Segment*>> groups;
  std::set<std::string> claimed;
  std::set<std::string> excluded = VoiceLearningSpans::selfKeys(userNames);
  for (const auto& line : lines) {
    if (auto key = clusterKey(line)) {
      groups[*key].push_back(&line);
      continue;
    }
    if (line.speakerId && line.nameSource && !line.nameSource->empty() && *line.nameSource != "voice" &&
        *line.nameSource != "llm")
      claimed.insert(*line.speakerId);
    if (line.speaker == "You") continue;
    if (line.speaker == label(line.speakerId.value_or(""))) continue;
    if (auto k = nameKey(line.speaker)) excluded.insert(*k);
  }
  // 2. A cluster with any line the roster or the user named is left alone.
  for (const auto& key : claimed) groups.erase(key);
  Plan result;
  if (groups.empty()) return result;

  // 3. Indexes.
  std::map<std::string, const Voice*> voiceByKey;
  for (const auto& v : voices) voiceByKey.try_emplace(v.key, &v);
  // The candidates are the profiles that are not the user's; the matcher leaves the user's out by
  // itself, so the list is handed over as it is rather than copied with every sample.
  std::map<std::int64_t, const VoiceProfileMatcher::Profile*> candidateById;
  for (const auto& p : profiles)
    if (!p.isSelf) candidateById.try_emplace(p.id, &p);

  // 4. Key order is std::map order (plain text order); the index is the position.
  std::vector<std::string> keys;
  for (const auto& [key, group] : groups) keys.push_back(key);

  // 5. Current profile of each key.
  std::vector<std::optional<std::int64_t>> current(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::map<std::int64_t, int> counts;
    for (const auto* line : groups[keys[k]])
      if (line->nameSource == std::optional<std::string>("voice") && line->voiceProfileId) ++counts[*line->voiceProfileId];
    int best = 0;
    for (const auto& [id, count] : counts)
      if (count > best) best = count, current[k] = id;
  }

  // 6. Offered clusters.
  std::vector<VoiceProfileMatcher::Cluster> offered;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    auto v = voiceByKey.find(keys[k]);
    if (v == voiceByKey.end()) continue;
    offered.push_back({static_cast<std::int64_t>(k), v->second->centroid, v->second->speechSeconds, v->second->track});
  }

  // 7. Blocked profiles.
  std::map<std::int64_t, std::set<std::int64_t>> blocked;
  for (const auto& cluster : offered) {
    for (const auto& rejection : rejections) {
      bool blocks = rejection.embedding
                        ? VoiceEmbedding::cosine(cluster.centroid, *rejection.embedding) >= configuration.rejectionSimilarity
                        : rejection.clusterKey == keys[static_cast<std::size_t>(cluster.key)];
      if (blocks) blocked[cluster.key].insert(rejection.profileId);
    }
  }

  // 8. Match with the lowered accept levels.
  auto lowered = configuration;
  lowered.acceptSimilarity = configuration.acceptSimilarity - configuration.relabelAcceptBonus;
  lowered.crossTrackAcceptSimilarity = configuration.crossTrackAcceptSimilarity - configuration.relabelAcceptBonus;
  auto matches = VoiceProfileMatcher::match(offered, profiles, modelId, excluded, {}, blocked, lowered);

  // 9. Accept matches at the hysteresis gates.
  struct Decision {
    std::int64_t profileId;
    std::optional<float> score;
  };
  std::map<std::size_t, Decision> decided;
  std::set<std::int64_t> used;
  auto spansBonus = [&](const Voice* v) {
    return v && v->kind == VoiceClusterKind::spans ? configuration.spanCentroidAcceptBonus : 0.0f;
  };
  for (const auto& cluster : offered) {
    auto m = matches.find(cluster.key);
    if (m == matches.end()) continue;
    auto k = static_cast<std::size_t>(cluster.key);
    const Voice* v = voiceByKey.at(keys[k]);
    float gate = current[k] == m->second.profileId ? configuration.acceptSimilarity - configuration.relabelAcceptBonus
                                                   : configuration.acceptSimilarity + configuration.relabelAcceptBonus;
    gate = gate + spansBonus(v);
    if (m->second.score >= gate) {
      decided[k] = {m->second.profileId, m->second.score};
      used.insert(m->second.profileId);
    }
  }

  // 10. Keep the current profile where the match did not decide.
  struct Keep {
    std::size_t k;
    std::int64_t profileId;
    std::optional<float> score;
  };
  std::vector<Keep> keeps;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (decided.contains(k) || !current[k] || !existingProfiles.contains(*current[k])) continue;
    const std::int64_t c = *current[k];
    auto candidate = candidateById.find(c);
    if (candidate == candidateById.end()) {
      bool isSelf = std::any_of(profiles.begin(), profiles.end(), [&](auto& p) { return p.id == c && p.isSelf; });
      if (!isSelf) keeps.push_back({k, c, std::nullopt});
      continue;
    }
    auto v = voiceByKey.find(keys[k]);
    if (v == voiceByKey.end()) {
      keeps.push_back({k, c, std::nullopt});
      continue;
    }
    auto b = blocked.find(static_cast<std::int64_t>(k));
    if ((b != blocked.end() && b->second.contains(c)) || excluded.contains(candidate->second->nameKey)) continue;
    std::vector<VoiceProfileMatcher::Sample> samples;
    for (const auto& s : candidate->second->samples)
      if (s.modelId == modelId) samples.push_back(s);
    VoiceProfileMatcher::Cluster cluster{static_cast<std::int64_t>(k), v->second->centroid, v->second->speechSeconds,
                                         v->second->track};
    float s = VoiceProfileMatcher::effectiveScore(cluster, samples, configuration).score;
    float gate = configuration.acceptSimilarity - configuration.relabelAcceptBonus + spansBonus(v->second);
    if (s >= gate) keeps.push_back({k, c, s});
  }
  std::stable_sort(keeps.begin(), keeps.end(), [](const Keep& a, const Keep& b) {
    return a.score.value_or(2.0f) > b.score.value_or(2.0f);
  });
  for (const auto& keep : keeps) {
    if (used.contains(keep.profileId)) continue;
    decided[keep.k] = {keep.profileId, keep.score};
    used.insert(keep.profileId);
  }

  // 11. Taken names.
  std::set<std::string> accepted;
  for (const auto& [k, d] : decided)
    if (auto name = existingProfiles.find(d.profileId); name != existingProfiles.end())
      if (auto key = nameKey(name->second)) accepted.insert(*key);
  std::set<std::string> taken = excluded;
  taken.insert(accepted.begin(), accepted.end());

  // 12. Changes and decisions.
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto& group = groups[keys[k]];
    auto v = voiceByKey.find(keys[k]);
    std::optional<VoiceClusterKind> kind;
    if (v != voiceByKey.end()) kind = v->second->kind;
    ClusterDecision decision{keys[k], kind, Action::unchanged, std::nullopt, std::nullopt,
                             static_cast<std::int64_t>(group.size())};
    auto d = decided.find(k);
    auto name = d == decided.end() ? existingProfiles.end() : existingProfiles.find(d->second.profileId);
    if (d != decided.end() && name != existingProfiles.end()) {
      const std::int64_t p = d->second.profileId;
      const bool isKept = current[k] == p;
      bool changed = false;
      for (const auto* line : group) {
        if (line->nameSource == std::optional<std::string>("voice") && line->voiceProfileId == p &&
            line->speaker == name->second)
          continue;
        db::DatabaseManager::VoiceLineChange change;
        change.segmentId = line->id;
        change.expectedSpeaker = line->speaker;
        change.speaker = name->second;
        change.nameSource = "voice";
        change.voiceProfileId = p;
        change.voiceScore = d->second.score ? std::optional<double>(static_cast<double>(*d->second.score)) : line->voiceScore;
        if (line->nameSource == std::optional<std::string>("llm") &&
            (!line->fallbackSpeaker || line->fallbackSpeaker->empty()))
          change.fallbackSpeaker = line->speaker;
        result.changes.push_back(std::move(change));
        changed = true;
      }
      decision.action = isKept ? (changed ? Action::kept : Action::unchanged) : Action::named;
      decision.profileId = p;
      decision.score = d->second.score;
    } else {
      for (const auto* line : group) {
        if (line->nameSource == std::optional<std::string>("voice")) {
          if (auto target = revertTarget(*line, keys[k], taken)) {
            db::DatabaseManager::VoiceLineChange change;
            change.segmentId = line->id;
            change.expectedSpeaker = line->speaker;
            change.speaker = target->speaker;
            change.nameSource = target->source;
            result.changes.push_back(std::move(change));
            decision.action = Action::reverted;
          }
        } else if (line->nameSource == std::optional<std::string>("llm")) {
          auto key = nameKey(line->speaker);
          auto l = label(keys[k]);
          if (key && accepted.contains(*key) && l) {
            db::DatabaseManager::VoiceLineChange change;
            change.segmentId = line->id;
            change.expectedSpeaker = line->speaker;
            change.speaker = *l;
            result.changes.push_back(std::move(change));
            decision.action = Action::reverted;
          }
        }
      }
    }
    result.decisions.push_back(std::move(decision));
  }
  return result;
}

}  // namespace murmory::ai
