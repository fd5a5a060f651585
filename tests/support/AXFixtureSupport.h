#pragma once
// Recorded element trees and selector tables for the meeting-app adapter tests, and a reader over
// a fixture tree that can let elements go (as a closed panel or a redrawn tile does) and counts
// the attribute reads an adapter makes.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "Intelligence/MeetingRoster/Accessibility/AXFixture.h"
#include "Intelligence/MeetingRoster/Accessibility/MeetingAXSelectors.h"
#include "Platform/FileUtil.h"

namespace murmory::testing {

inline std::filesystem::path axFixturePath(std::string_view name) {
  return std::filesystem::path(MURMORY_FIXTURES_DIR) / "accessibility" / name;
}

// The tests' own selector table: plain wording, so each test shows which entry it relies on.
inline ai::MeetingAXSelectors testSelectors() { return ai::MeetingAXSelectors::load(axFixturePath("selectors.json")); }

class FadingAXReader : public ai::AXElementReader {
 public:
  explicit FadingAXReader(ai::AXFixtureTree tree) : fixture_(std::move(tree)) {}
  explicit FadingAXReader(std::string_view json) : fixture_(json) {}
  static FadingAXReader fromFile(std::string_view name) {
    return FadingAXReader(std::string_view(platform::readFile(axFixturePath(name))));
  }

  std::vector<ai::AXElementHandle> windows() override { return fixture_.windows(); }
  std::optional<ai::AXElementAttributes> attributes(const ai::AXElementHandle& element) override {
    ++attributeReads;
    if (gone_.contains(element.raw.get())) return std::nullopt;
    return fixture_.attributes(element);
  }
  std::vector<ai::AXElementHandle> children(const ai::AXElementHandle& element) override {
    if (gone_.contains(element.raw.get())) return {};
    return fixture_.children(element);
  }
  std::optional<ai::AXRect> frame(const ai::AXElementHandle& element) override {
    if (gone_.contains(element.raw.get())) return std::nullopt;
    return fixture_.frame(element);
  }

  const ai::AXFixtureTree& tree() const { return fixture_.tree(); }
  // The first node in pre-order whose label (description, title, value) is `label`.
  std::shared_ptr<ai::AXFixtureNode> find(std::string_view label) const {
    for (const auto& window : tree().windows)
      if (auto found = find(window, label)) return found;
    return nullptr;
  }
  void letGo(const std::shared_ptr<ai::AXFixtureNode>& node) { gone_.insert(node.get()); }
  void bringBack(const std::shared_ptr<ai::AXFixtureNode>& node) { gone_.erase(node.get()); }

  long attributeReads = 0;

 private:
  static std::shared_ptr<ai::AXFixtureNode> find(const std::shared_ptr<ai::AXFixtureNode>& node,
                                                 std::string_view label) {
    if (node->attributes.label() == std::string(label)) return node;
    for (const auto& child : node->children)
      if (auto found = find(child, label)) return found;
    return nullptr;
  }

  ai::FixtureAXElementReader fixture_;
  std::set<const void*> gone_;
};

}  // namespace murmory::testing
