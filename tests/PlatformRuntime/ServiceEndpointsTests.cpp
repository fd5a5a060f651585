// Where the maker's cloud lives comes from the settings: unset by default, and only an address the
// HTTP client would fetch is taken.
#include <gtest/gtest.h>

#include "Platform/Runtime/ServiceEndpoints.h"
#include "Platform/UserDefaults.h"
#include "support/TempFolder.h"

namespace murmory::platform {
namespace {

TEST(ServiceEndpointsTest, TheMakersCloudIsTheSettingsHttpsAddressAndNothingElse) {
  murmory::testing::TempFolder folder;
  UserDefaults defaults(folder / "settings.json");
  EXPECT_EQ(ServiceEndpoints::configuredMakerBase(defaults), "");  // nothing built in
  struct Case {
    const char* setting;
    const char* base;
  } cases[] = {
      {"https://cloud.example.com", "https://cloud.example.com"},
      {"https://cloud.example.com:8443/murmory/", "https://cloud.example.com:8443/murmory/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},  // a test's own host
      {"http://cloud.example.com", ""},
      {"ftp://cloud.example.com", ""},
      {"cloud.example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    defaults.setText(ServiceEndpoints::makerBaseKey, c.setting);
    EXPECT_EQ(ServiceEndpoints::configuredMakerBase(defaults), c.base) << c.setting;
  }
  defaults.setBoolean(ServiceEndpoints::makerBaseKey, true);  // not text: unset
  EXPECT_EQ(ServiceEndpoints::configuredMakerBase(defaults), "");
}

}  // namespace
}  // namespace murmory::platform
