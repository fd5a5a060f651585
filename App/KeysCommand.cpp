#include "App/KeysCommand.h"

#include <exception>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "Intelligence/RAG/AISettingsStore.h"
#include "Intelligence/Transcription/TranscriptionProvider.h"
#include "Platform/Keychain.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "Platform/Unicode.h"

namespace murmory::app {
namespace {

const platform::Logger& log() {
  static const platform::Logger logger("App");
  return logger;
}

struct KeychainItem {
  std::string service;
  std::string account;
};

// A Gemini key serves both transcription and the AI service, each of which keeps its own item.
std::optional<std::vector<KeychainItem>> itemsOf(const std::string& provider) {
  const std::string transcription(platform::kApplicationId);
  const std::string aiService = ai::AISettingsStore::keychainService;
  if (provider == "gemini")
    return std::vector<KeychainItem>{{transcription, ai::TranscriptionConfig::geminiKeychainAccount},
                                     {aiService, ai::AISettingsStore::geminiKeyAccount}};
  if (provider == "deepgram") return std::vector<KeychainItem>{{transcription, ai::TranscriptionConfig::deepgramKeychainAccount}};
  if (provider == "openai") return std::vector<KeychainItem>{{aiService, ai::AISettingsStore::openAIKeyAccount}};
  return std::nullopt;
}

// Why a key can't be stored; none when it can.
std::optional<std::string> keyProblem(const std::string& key) {
  if (key.size() > maxSecretBytes) return fmt::format("An API key is at most {} bytes; nothing changed.", maxSecretBytes);
  if (!platform::unicode::isValidUtf8(key) || platform::unicode::hasControlCharacter(key))
    return "An API key is text without control characters; nothing changed.";
  return std::nullopt;
}

}  // namespace

int runKeysCommand(const std::vector<std::string>& arguments, std::FILE* in, std::FILE* out, std::FILE* err,
                   platform::Keychain& keychain) {
  const auto items = arguments.size() == 2 ? itemsOf(arguments[1]) : std::nullopt;
  if (!items || (arguments[0] != "set" && arguments[0] != "clear")) {
    std::fputs("usage: murmory keys set|clear gemini|deepgram|openai  (set reads the key from standard input)\n", err);
    return 1;
  }
  const std::string& provider = arguments[1];
  std::string key;
  if (arguments[0] == "set") {
    key = readSecretLine(in, err, "Paste the " + provider + " API key, then press Enter: ");
    if (key.empty()) {
      std::fputs("No key was given on standard input; nothing changed.\n", err);
      return 1;
    }
    if (auto problem = keyProblem(key)) {
      std::fprintf(err, "%s\n", problem->c_str());
      return 1;
    }
  }
  bool wasStored = false;
  try {
    for (const auto& item : *items) {
      if (key.empty()) {
        wasStored = keychain.read(item.service, item.account).has_value() || wasStored;
        keychain.remove(item.service, item.account);
      } else {
        keychain.write(item.service, item.account, key);
      }
    }
  } catch (const std::exception&) {
    // The keychain's message could quote what it was handed: only the provider is named.
    log().error("The keychain refused the {} API key", platform::pub(provider));
    std::fprintf(err, "The keychain refused the %s API key.\n", provider.c_str());
    return 1;
  }
  if (key.empty() && !wasStored) {
    std::fprintf(out, "No %s API key was stored; nothing changed.\n", provider.c_str());
    return 0;
  }
  const std::string done = key.empty() ? "removed" : "stored";
  log().info("The {} API key was {}", platform::pub(provider), platform::pub(done));
  std::fprintf(out, "The %s API key is %s. A running Murmory uses the change from its next start.\n", provider.c_str(),
               done.c_str());
  return 0;
}

}  // namespace murmory::app
