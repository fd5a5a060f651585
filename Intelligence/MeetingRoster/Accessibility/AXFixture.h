#pragma once
// A recorded accessibility tree that stands in for a running meeting app, stored as JSON with each
// node's attributes flat beside its frame and children, and the reader that answers from it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Intelligence/MeetingRoster/Accessibility/AXElementReader.h"

namespace murmory::ai {

class AXFixtureNode : public platform::AXElementObject {
 public:
  AXFixtureNode(AXElementAttributes attributes, std::optional<AXRect> frame,
                std::vector<std::shared_ptr<AXFixtureNode>> children)
      : attributes(std::move(attributes)), frame(frame), children(std::move(children)) {}
  AXElementAttributes attributes;
  std::optional<AXRect> frame;
  std::vector<std::shared_ptr<AXFixtureNode>> children;
};

struct AXFixtureTree {
  std::optional<std::string> bundleID;
  std::optional<std::string> note;
  std::vector<std::shared_ptr<AXFixtureNode>> windows;

  // Throws std::invalid_argument when the text is not a tree of the fixture format.
  static AXFixtureTree fromJson(std::string_view json);
  nlohmann::json toJson() const;
};

class FixtureAXElementReader : public AXElementReader {
 public:
  explicit FixtureAXElementReader(AXFixtureTree tree) : tree_(std::move(tree)) {}
  // Throws std::invalid_argument as AXFixtureTree::fromJson.
  explicit FixtureAXElementReader(std::string_view json) : tree_(AXFixtureTree::fromJson(json)) {}

  const AXFixtureTree& tree() const { return tree_; }
  std::vector<AXElementHandle> windows() override;
  std::optional<AXElementAttributes> attributes(const AXElementHandle& element) override;
  std::vector<AXElementHandle> children(const AXElementHandle& element) override;
  std::optional<AXRect> frame(const AXElementHandle& element) override;

  static AXElementHandle handle(const std::shared_ptr<AXFixtureNode>& node) { return {node}; }

 private:
  AXFixtureTree tree_;
};

// Reads a whole tree through any reader (the live one included) into fixture form, to depth
// `maxDepth` below each window and at most `maxNodes` elements.
AXFixtureTree recordFixtureTree(AXElementReader& reader, std::optional<std::string> bundleID, int maxDepth,
                                std::size_t maxNodes);

}  // namespace murmory::ai
