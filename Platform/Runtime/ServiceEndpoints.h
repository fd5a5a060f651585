#pragma once
// Where the cloud services and the model hub live. Settings override them; tests pass loopback ones.
#include <string>

namespace murmory::platform {

struct ServiceEndpoints {
  std::string openAIBase = "https://api.openai.com";
  std::string geminiBase = "https://generativelanguage.googleapis.com";
  // The maker's cloud has no public address to default to: empty until configured, and the maker
  // cloud reports itself not configured while it is.
  std::string makerBase;
  std::string hubEndpoint = "https://huggingface.co";
  // A host of the maker's that mirrors the visual search model's files; empty: they come from the
  // hub alone.
  std::string modelHost;

  static const ServiceEndpoints standard;
};

}  // namespace murmory::platform
