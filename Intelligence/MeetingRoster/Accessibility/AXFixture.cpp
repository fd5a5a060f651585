#include "Intelligence/MeetingRoster/Accessibility/AXFixture.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace murmory::ai {

using nlohmann::json;

namespace {

constexpr const char* kTextKeys[] = {"role", "subrole", "title", "description", "value", "identifier", "domIdentifier",
                                     "url"};

std::optional<std::string>* textField(AXElementAttributes& a, std::string_view key) {
  if (key == "role") return &a.role;
  if (key == "subrole") return &a.subrole;
  if (key == "title") return &a.title;
  if (key == "description") return &a.description;
  if (key == "value") return &a.value;
  if (key == "identifier") return &a.identifier;
  if (key == "domIdentifier") return &a.domIdentifier;
  if (key == "url") return &a.url;
  return nullptr;
}

[[noreturn]] void fail(const std::string& why) { throw std::invalid_argument("accessibility fixture: " + why); }

std::shared_ptr<AXFixtureNode> readNode(const json& object, int depth) {
  if (!object.is_object()) fail("a node is not an object");
  // Recorded trees are shallow; a deeper one is not a tree we wrote.
  if (depth > 512) fail("nodes nested too deep");
  AXElementAttributes attributes;
  for (const char* key : kTextKeys) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_string()) fail(std::string("\"") + key + "\" is not a string");
    *textField(attributes, key) = it->get<std::string>();
  }
  if (auto it = object.find("domClassList"); it != object.end() && !it->is_null()) {
    if (!it->is_array()) fail("\"domClassList\" is not an array");
    for (const auto& item : *it) {
      if (!item.is_string()) fail("\"domClassList\" holds a non-string");
      attributes.domClassList.push_back(item.get<std::string>());
    }
  }
  std::optional<AXRect> frame;
  if (auto it = object.find("frame"); it != object.end() && !it->is_null()) {
    if (!it->is_array()) fail("\"frame\" is not an array");
    for (const auto& item : *it)
      if (!item.is_number()) fail("\"frame\" holds a non-number");
    if (it->size() == 4) frame = AXRect{(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>(),
                                        (*it)[3].get<double>()};
  }
  std::vector<std::shared_ptr<AXFixtureNode>> children;
  if (auto it = object.find("children"); it != object.end() && !it->is_null()) {
    if (!it->is_array()) fail("\"children\" is not an array");
    for (const auto& child : *it) children.push_back(readNode(child, depth + 1));
  }
  return std::make_shared<AXFixtureNode>(std::move(attributes), frame, std::move(children));
}

json writeNode(const AXFixtureNode& node) {
  json out = json::object();
  auto attributes = node.attributes;
  for (const char* key : kTextKeys)
    if (const auto& field = *textField(attributes, key)) out[key] = *field;
  if (!attributes.domClassList.empty()) out["domClassList"] = attributes.domClassList;
  if (node.frame) {
    // The standard form: smallest corner, non-negative size.
    auto [x, y, w, h] = *node.frame;
    if (w < 0) x += w, w = -w;
    if (h < 0) y += h, h = -h;
    out["frame"] = {x, y, w, h};
  }
  if (!node.children.empty()) {
    json children = json::array();
    for (const auto& child : node.children) children.push_back(writeNode(*child));
    out["children"] = std::move(children);
  }
  return out;
}

const AXFixtureNode* nodeOf(const AXElementHandle& handle) {
  return dynamic_cast<const AXFixtureNode*>(handle.raw.get());
}

}  // namespace

AXFixtureTree AXFixtureTree::fromJson(std::string_view text) {
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) fail("not JSON");
  if (!document.is_object()) fail("the tree is not an object");
  AXFixtureTree tree;
  for (auto [key, field] : {std::pair{"bundleID", &tree.bundleID}, std::pair{"note", &tree.note}}) {
    auto it = document.find(key);
    if (it == document.end() || it->is_null()) continue;
    if (!it->is_string()) fail(std::string("\"") + key + "\" is not a string");
    *field = it->get<std::string>();
  }
  auto windows = document.find("windows");
  if (windows == document.end() || !windows->is_array()) fail("\"windows\" missing or not an array");
  for (const auto& window : *windows) tree.windows.push_back(readNode(window, 0));
  return tree;
}

json AXFixtureTree::toJson() const {
  json out = json::object();
  if (bundleID) out["bundleID"] = *bundleID;
  if (note) out["note"] = *note;
  json list = json::array();
  for (const auto& window : windows) list.push_back(writeNode(*window));
  out["windows"] = std::move(list);
  return out;
}

std::vector<AXElementHandle> FixtureAXElementReader::windows() {
  std::vector<AXElementHandle> out;
  for (const auto& window : tree_.windows) out.push_back(handle(window));
  return out;
}

std::optional<AXElementAttributes> FixtureAXElementReader::attributes(const AXElementHandle& element) {
  if (const auto* node = nodeOf(element)) return node->attributes;
  return std::nullopt;
}

std::vector<AXElementHandle> FixtureAXElementReader::children(const AXElementHandle& element) {
  std::vector<AXElementHandle> out;
  if (const auto* node = nodeOf(element))
    for (const auto& child : node->children) out.push_back(handle(child));
  return out;
}

std::optional<AXRect> FixtureAXElementReader::frame(const AXElementHandle& element) {
  if (const auto* node = nodeOf(element)) return node->frame;
  return std::nullopt;
}

namespace {
std::shared_ptr<AXFixtureNode> recordNode(AXElementReader& reader, const AXElementHandle& element, int depth,
                                          int maxDepth, std::size_t& budget) {
  if (budget == 0) return nullptr;
  --budget;
  auto attributes = reader.attributes(element);
  if (!attributes) return nullptr;
  std::vector<std::shared_ptr<AXFixtureNode>> children;
  if (depth < maxDepth)
    for (const auto& child : reader.children(element))
      if (auto node = recordNode(reader, child, depth + 1, maxDepth, budget)) children.push_back(std::move(node));
  return std::make_shared<AXFixtureNode>(std::move(*attributes), reader.frame(element), std::move(children));
}
}  // namespace

AXFixtureTree recordFixtureTree(AXElementReader& reader, std::optional<std::string> bundleID, int maxDepth,
                                std::size_t maxNodes) {
  AXFixtureTree tree;
  tree.bundleID = std::move(bundleID);
  std::size_t budget = maxNodes;
  for (const auto& window : reader.windows())
    if (auto node = recordNode(reader, window, 0, maxDepth, budget)) tree.windows.push_back(std::move(node));
  return tree;
}

}  // namespace murmory::ai
