#pragma once
// Bounded depth-first search of an element tree: at most `maxNodes` elements read over all walks
// of one walker value, and no deeper than `maxDepth`, so one look stays short however large the
// app's tree is. Pre-order, children in the app's order; a match is not searched inside.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Intelligence/MeetingRoster/Accessibility/AXElementReader.h"

namespace murmory::ai {

class AXTreeWalker {
 public:
  struct Match {
    AXElementHandle element;
    AXElementAttributes attributes;
    std::optional<AXElementHandle> parent;
  };
  using Predicate = std::function<bool(const AXElementAttributes&)>;

  AXTreeWalker(AXElementReader& reader, std::int64_t maxNodes, std::int64_t maxDepth)
      : reader_(&reader), maxNodes_(maxNodes), maxDepth_(maxDepth) {}

  std::vector<Match> collect(const AXElementHandle& under, const Predicate& matches, const Predicate& prune = {});
  std::optional<Match> first(const AXElementHandle& under, const Predicate& matches, const Predicate& prune = {});
  // The readable descendants' attributes to `maxDepth` levels below (children are level 1).
  std::vector<AXElementAttributes> descendants(const AXElementHandle& of, std::int64_t maxDepth);

  std::int64_t visited() const { return visited_; }
  std::int64_t maxNodes() const { return maxNodes_; }

 private:
  std::vector<Match> walk(const AXElementHandle& under, const Predicate& matches, const Predicate& prune,
                          bool stopAtFirst);

  AXElementReader* reader_;
  std::int64_t maxNodes_;
  std::int64_t maxDepth_;
  std::int64_t visited_ = 0;
};

}  // namespace murmory::ai
