#pragma once
// What the desktop's accessibility interface tells about one element of another application's
// user interface, in the form every reader of such trees shares: the element's attributes read in
// one request, an opaque handle, and its frame. Roles use the macOS names ("AXButton", "AXWebArea")
// so that selector tables are written once; unmapped roles keep the toolkit's own name.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmory::platform {

struct AXElementAttributes {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> value;
  std::optional<std::string> identifier;
  std::optional<std::string> domIdentifier;
  std::vector<std::string> domClassList;
  std::optional<std::string> url;

  // The first of description, title, value that is present and not empty.
  std::optional<std::string> label() const;
  // The first of value, title, description that is present and not empty.
  std::optional<std::string> text() const;
  bool operator==(const AXElementAttributes&) const = default;
};

struct AXRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const AXRect&) const = default;
};

// Base of every reader's element objects; a reader recognises its own by their dynamic type and
// treats any other as unreadable.
class AXElementObject {
 public:
  virtual ~AXElementObject() = default;
};

struct AXElementHandle {
  std::shared_ptr<const AXElementObject> raw;
};

}  // namespace murmory::platform
