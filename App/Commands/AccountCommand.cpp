#include "App/Commands/AccountCommand.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "App/Commands/ControlCommand.h"
#include "App/Commands/SecretLine.h"

namespace murmory::app {

int runAccountCommand(const std::vector<std::string>& arguments, std::FILE* in, std::FILE* err,
                      const std::function<int(const std::string& line)>& ask) {
  std::optional<std::string> line;
  if (arguments.size() == 2 && arguments[0] == "verify") {
    const std::string code = readSecretLine(in, err, "Enter the code from the e-mail, then press Enter: ");
    if (code.empty()) {
      std::fputs("No code was given on standard input; nothing changed.\n", err);
      return 1;
    }
    line = "account verify " + nlohmann::json::array({arguments[1], code}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (!arguments.empty() && arguments[0] != "verify") {
    std::vector<std::string> words{"account"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    line = ControlCommand::requestLine(words);
  } else if (arguments.empty()) {
    line = "account";
  }
  if (!line || !ControlCommand::parse(*line)) {
    std::fputs("usage: murmory account [sign-in <email> | verify <email> | confirm | sign-out | delete]\n"
               "       (verify reads the code from standard input)\n",
               err);
    return 1;
  }
  return ask(*line);
}

}  // namespace murmory::app
