#pragma once
// A parameterised test's case prints as its name, in test listings and failures alike, instead of
// as its bytes. A case struct with a `name` member gets it by a using-declaration in its own
// namespace (`using ::murmory::testing::PrintTo;`), which argument-dependent lookup then finds.
#include <ostream>

namespace murmory::testing {

template <class Case>
  requires requires(const Case& c, std::ostream& out) { out << c.name; }
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

}  // namespace murmory::testing
