#include "Intelligence/MeetingRoster/Accessibility/AXTreeWalker.h"

namespace murmory::ai {

namespace {
struct Pending {
  AXElementHandle element;
  std::optional<AXElementHandle> parent;
  std::int64_t level = 0;
};
}  // namespace

std::vector<AXTreeWalker::Match> AXTreeWalker::walk(const AXElementHandle& under, const Predicate& matches,
                                                    const Predicate& prune, bool stopAtFirst) {
  std::vector<Match> found;
  std::vector<Pending> stack{{under, std::nullopt, 0}};
  while (!stack.empty()) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    if (visited_ >= maxNodes_) return stopAtFirst ? std::vector<Match>{} : found;
    ++visited_;
    auto attributes = reader_->attributes(entry.element);
    if (!attributes) continue;
    if (matches(*attributes)) {
      found.push_back({entry.element, std::move(*attributes), entry.parent});
      if (stopAtFirst) return found;
      continue;
    }
    if (prune && prune(*attributes)) continue;
    if (entry.level < maxDepth_) {
      auto children = reader_->children(entry.element);
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.push_back({std::move(*it), entry.element, entry.level + 1});
    }
  }
  return found;
}

std::vector<AXTreeWalker::Match> AXTreeWalker::collect(const AXElementHandle& under, const Predicate& matches,
                                                       const Predicate& prune) {
  return walk(under, matches, prune, false);
}

std::optional<AXTreeWalker::Match> AXTreeWalker::first(const AXElementHandle& under, const Predicate& matches,
                                                       const Predicate& prune) {
  auto found = walk(under, matches, prune, true);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<AXElementAttributes> AXTreeWalker::descendants(const AXElementHandle& of, std::int64_t maxDepth) {
  std::vector<AXElementAttributes> out;
  std::vector<Pending> stack;
  auto children = reader_->children(of);
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({std::move(*it), std::nullopt, 1});
  while (!stack.empty()) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    if (visited_ >= maxNodes_) return out;
    ++visited_;
    auto attributes = reader_->attributes(entry.element);
    if (!attributes) continue;
    out.push_back(std::move(*attributes));
    if (entry.level < maxDepth) {
      auto below = reader_->children(entry.element);
      for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back({std::move(*it), std::nullopt, entry.level + 1});
    }
  }
  return out;
}

}  // namespace murmory::ai
