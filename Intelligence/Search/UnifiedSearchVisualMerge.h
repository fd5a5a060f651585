#pragma once
// Folds the frames that look like a library query into the text step's answer: a frame inside a
// moment's span (or one of its showings) raises that moment, one near a frame moment raises that,
// any other takes a free place in its recording's group. Pure; safe on any thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "Intelligence/FrameSearch/FrameSearchServing.h"
#include "Intelligence/Search/UnifiedSearchConfiguration.h"

namespace murmory::ai {

struct UnifiedSearchVisualMerge {
  UnifiedSearchVisualMerge() = delete;

  // One frame of a recording's look-alike search as a frame moment on the audio clock (`lead` counts
  // only when present, finite and above 0); `position` counts from 1 within the recording.
  static MomentHit visualMoment(const FrameSearchResult& result, std::optional<double> lead, std::int64_t position,
                                const UnifiedSearchConfiguration& configuration);

  // `results` with `visual` folded in and visualApplied set. With `keepingOrder` the groups and
  // their moments stay where they were (new moments at the end of their group) while scores still
  // change; without it both are sorted as the text step sorts them. No group is added or removed.
  static UnifiedSearchResults merge(const UnifiedSearchResults& results, const std::vector<MomentHit>& visual,
                                    bool keepingOrder, const UnifiedSearchConfiguration& configuration);
};

}  // namespace murmory::ai
