#pragma once
// Where the cloud services and the model hub live. Settings override them; tests pass loopback ones.
#include <string>

namespace murmory::platform {

class UserDefaults;

struct ServiceEndpoints {
  std::string openAIBase = "https://api.openai.com";
  std::string geminiBase = "https://generativelanguage.googleapis.com";
  // The maker's cloud has no public address to default to: empty until configured, and the maker
  // cloud reports itself not configured while it is.
  std::string makerBase;
  std::string hubEndpoint = "https://huggingface.co";

  static const ServiceEndpoints standard;

  // The setting that names the maker's cloud: its base address, https (or http on this computer's
  // loopback, for tests). Unset by default.
  static constexpr const char* makerBaseKey = "murmoryCloudURL";
  // The maker's cloud as the settings name it; empty when unset, or when the setting is not an
  // address the HTTP client would fetch (logged once), so that the cloud reports itself not
  // configured.
  static std::string configuredMakerBase(const UserDefaults& defaults);
};

}  // namespace murmory::platform
