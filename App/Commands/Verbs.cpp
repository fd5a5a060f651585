#include "App/Commands/Verbs.h"

#include <array>

namespace murmory::app {

namespace {

using enum Verb::Runs;

constexpr std::array verbTable{
    Verb{"record", "start|stop|marker", inRunningApplication, true},
    Verb{"show", "library|settings|chat|setup|report", inRunningApplication},
    Verb{"open", "<url>", inSmallProgram},
    Verb{"status", "", inRunningApplication},
    Verb{"quit", "", inRunningApplication, true},
    Verb{"setup", "", inApplicationProgram},
    Verb{"report", "", inApplicationProgram},
    Verb{"window", "list|pick <question>-<window>|cancel [<question>]", inRunningApplication, true},
    Verb{"speaker", "rename <recording id> <old name> <new name>", inRunningApplication, true},
    Verb{"ai", "install", inRunningApplication},
    Verb{"recap", "", inRunningApplication},
    Verb{"ask", "[--recording ID] [--session ID] <question>", inApplicationProgram, true},
    Verb{"chat", "[--recording ID]", inApplicationProgram},
    Verb{"index transcripts", "rebuild", inRunningApplication, true},
    Verb{"models", "[download | cancel]", inRunningApplication},
    Verb{"intent", "...", inApplicationProgram},
    Verb{"index frames", "<id>|cancel <id>|rebuild <id>|all|rebuild-all|auto on|off", inRunningApplication, true},
    Verb{"search", "<words…> [--json]", inSmallProgram, true},
    Verb{"search-model", "status|install [--metered]|cancel|remove", inSmallProgram},
    Verb{"keys", "set|clear gemini|deepgram|openai", inApplicationProgram, true},
    Verb{"settings", "[get|set|reset ...]", inApplicationProgram},
    Verb{"account", "[sign-in <email> | verify <email> | confirm | sign-out | delete]", inSmallProgram, true},
};

// Whether `words` start with the words of `name`, and have no more when the verb takes none.
bool names(const Verb& verb, const std::vector<std::string>& words) {
  std::size_t count = 0;
  for (std::string_view rest = verb.name; !rest.empty(); ++count) {
    const std::size_t space = rest.find(' ');
    if (count == words.size() || words[count] != rest.substr(0, space)) return false;
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return !verb.words.empty() || words.size() == count;
}

}  // namespace

std::span<const Verb> verbs() { return verbTable; }

const Verb* verbOf(const std::vector<std::string>& words) {
  for (const auto& verb : verbTable)
    if (names(verb, words)) return &verb;
  return nullptr;
}

std::string usageOfVerbs() {
  std::string usage = "usage: murmory [";
  bool first = true;
  for (const auto& verb : verbTable) {
    if (!first) usage += verb.startsUsageLine ? " |\n               " : " | ";
    first = false;
    usage += verb.name;
    if (!verb.words.empty()) usage.append(" ").append(verb.words);
  }
  return usage + "]\n";
}

}  // namespace murmory::app
