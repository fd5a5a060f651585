#pragma once
// Where things live: XDG base folders and the application's own folders.
#include <filesystem>
#include <optional>
#include <string_view>

namespace murmory::platform {

inline constexpr std::string_view kApplicationId = "com.larkwell.Murmory";
// The product word, used for the data folder and the URL scheme ("murmory").
inline constexpr std::string_view kProductName = "Murmory";

namespace paths {
std::filesystem::path home();            // $HOME, else the password database entry
std::filesystem::path dataHome();        // $XDG_DATA_HOME if absolute, else ~/.local/share
std::filesystem::path configHome();      // $XDG_CONFIG_HOME if absolute, else ~/.config
std::filesystem::path cacheHome();       // $XDG_CACHE_HOME if absolute, else ~/.cache
std::filesystem::path runtimeDir();      // $XDG_RUNTIME_DIR if absolute, else /run/user/<uid>
std::filesystem::path documentsDir();    // XDG_DOCUMENTS_DIR from user-dirs.dirs, else ~/Documents
// The application-support folder: dataHome()/"Murmory" (not created here).
std::filesystem::path applicationSupport();
// The application's settings folder: configHome()/"murmory".
std::filesystem::path applicationConfig();
}  // namespace paths

}  // namespace murmory::platform
