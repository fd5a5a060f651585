// The runtimes' own log lines as they reach the system log: readable, except that the path of the
// model they load, which lies in the user's home, is never shown.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Platform/Runtime/LanguageModel.h"
#include "Platform/Runtime/RuntimeSupport.h"
#include "Platform/Runtime/WhisperRecognizer.h"
#include "PlatformRuntime/TinyModels.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::platform {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeLog, ALoadedModelsPathNeverReachesTheLog) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> load;
  } cases[] = {
      {"llama.cpp", "tiny-llama.gguf",
       [](const fs::path& file) {
         auto configuration = LanguageModelConfiguration::standard;
         configuration.threads = 2;
         loadLlamaLanguageModel(file, configuration);
       }},
      {"whisper.cpp", "tiny-whisper.bin", [](const fs::path& file) { loadWhisperRecognizer(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    murmory::testing::TempFolder home(fs::temp_directory_path(), "ann-lee-home-");
    const fs::path file = home / ".cache" / c.file;
    fs::create_directories(file.parent_path());
    fs::copy_file(testing::tinyModel(c.file), file);
    murmory::testing::LogCapture log;
    c.load(file);
    EXPECT_FALSE(log.mentions(home.path().string()));
    EXPECT_FALSE(log.mentions("ann-lee-home"));
    // The runtime's other lines still say what it did.
    bool readable = false;
    for (const auto& message : log.messages()) readable = readable || message != "<private>";
    EXPECT_TRUE(readable);
  }
}

}  // namespace
}  // namespace murmory::platform
