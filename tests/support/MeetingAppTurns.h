#pragma once
// Which tests may start the stand-in meeting app. Every running-app watch of the machine sees it
// (the real binary's detector, a calendar join looking for the app), so the tests that start it
// take turns, and the tests beside them start none. The build names the turn-takers with a gtest
// filter (tests/CMakeLists.txt); a test outside it that starts the stand-in fails at once rather
// than run beside the others.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace murmory::testing {

// gtest's filter syntax: patterns split by ':', '*' and '?' as wildcards, after a '-' the patterns
// that leave a name out.
inline bool matchesTestFilter(std::string_view name, std::string_view filter) {
  const auto glob = [](std::string_view text, std::string_view pattern) {
    std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
      if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
        ++t, ++p;
      } else if (p < pattern.size() && pattern[p] == '*') {
        star = p++, mark = t;
      } else if (star != std::string_view::npos) {
        p = star + 1, t = ++mark;
      } else {
        return false;
      }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
  };
  const auto any = [&](std::string_view patterns) {
    for (std::size_t at = 0; at <= patterns.size();) {
      const std::size_t end = std::min(patterns.find(':', at), patterns.size());
      if (glob(name, patterns.substr(at, end - at))) return true;
      at = end + 1;
    }
    return false;
  };
  const std::size_t dash = filter.find('-');
  const std::string_view positive = filter.substr(0, dash);
  const bool in = positive.empty() ? true : any(positive);
  return in && (dash == std::string_view::npos || !any(filter.substr(dash + 1)));
}

// True when the running test is one of those that take turns for the stand-in meeting app (the
// filter `turns`); otherwise a failure of the test that says where to name it.
inline bool mayStartMeetingApp(std::string_view turns) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return true;
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  if (matchesTestFilter(name, turns)) return true;
  ADD_FAILURE() << name << " starts the stand-in meeting app, which the tests beside it would see: "
                << "name it among the tests that take turns for it (MEETING_APP_TESTS in tests/CMakeLists.txt)";
  return false;
}

}  // namespace murmory::testing
