#include "Intelligence/RAG/AnswerSources.h"

#include <algorithm>
#include <cmath>

namespace murmory::ai {

std::vector<AnswerSource> AnswerSources::all() const {
  std::lock_guard guard(lock_);
  return stored_;
}

void AnswerSources::replace(std::vector<AnswerSource> sources) {
  std::lock_guard guard(lock_);
  stored_ = std::move(sources);
}

namespace AnswerSourceSelection {

std::vector<AnswerSource> select(const std::vector<std::vector<AnswerSource>>& lists, int maximum, double window) {
  if (maximum < 1) return {};
  std::vector<std::vector<const AnswerSource*>> kept(lists.size());
  for (std::size_t l = 0; l < lists.size(); ++l) {
    for (const auto& source : lists[l]) {
      const bool merges = std::any_of(kept[l].begin(), kept[l].end(), [&](const AnswerSource* k) {
        return std::abs(source.startTime - k->startTime) <= window;
      });
      if (!merges) kept[l].push_back(&source);
    }
  }
  struct Taken {
    std::size_t list;
    const AnswerSource* source;
  };
  std::vector<Taken> taken;
  const auto limit = static_cast<std::size_t>(maximum);
  for (std::size_t pass = 0; taken.size() < limit; ++pass) {
    bool any = false;
    for (std::size_t l = 0; l < kept.size() && taken.size() < limit; ++l) {
      if (pass < kept[l].size()) {
        taken.push_back({l, kept[l][pass]});
        any = true;
      }
    }
    if (!any) break;
  }
  std::stable_sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
    if (a.list != b.list) return a.list < b.list;
    return a.source->startTime < b.source->startTime;
  });
  std::vector<AnswerSource> out;
  out.reserve(taken.size());
  for (const auto& t : taken) out.push_back(*t.source);
  return out;
}

}  // namespace AnswerSourceSelection

}  // namespace murmory::ai
