#pragma once
// `murmory settings` stands in for the settings windows:
//   murmory settings                  every setting with its value, default and allowed values
//   murmory settings get KEY          the value in effect
//   murmory settings set KEY VALUE    checked against the settings table; nothing is written when refused
//   murmory settings reset KEY        back to the default
// A change goes to the running application, which stores it and acts on it at once; with none
// running it is written to the settings file, which the application reads when it starts.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UserDefaults.h"

namespace murmory::app {

// `ask` sends one request line to the running application and answers its reply line ("ok ..." or
// "refused ..."), or none when no application runs. Exit status 0 done, 1 refused or wrong words.
int runSettingsCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                       platform::UserDefaults& defaults, const std::function<std::optional<std::string>(const std::string&)>& ask);

}  // namespace murmory::app
