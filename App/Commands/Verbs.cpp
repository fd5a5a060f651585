#include "App/Commands/Verbs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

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
    Verb{"intent",
         "find <words> [--limit N] | latest | summary [<id>] | transcript <id> | action-items [<id>] "
         "[--status open|done|all] | open <id> [--notify]",
         inApplicationProgram},
    Verb{"index frames", "<id>|cancel <id>|rebuild <id>|all|rebuild-all|auto on|off", inRunningApplication, true},
    Verb{"search", "<words…> [--json]", inSmallProgram, true},
    Verb{"search-model", "status|install [--metered]|cancel|remove", inSmallProgram},
    Verb{"keys", "set|clear gemini|deepgram|openai", inApplicationProgram, true},
    Verb{"settings", "[get|set|reset ...]", inApplicationProgram},
    Verb{"account", "[sign-in <email> | verify <email> | confirm | sign-out | delete]", inSmallProgram, true},
};

// How many of `words` the verb's name takes when they start with it; none when they don't.
std::optional<std::size_t> nameLength(const Verb& verb, const std::vector<std::string>& words) {
  std::size_t count = 0;
  for (std::string_view rest = verb.name; !rest.empty(); ++count) {
    const std::size_t space = rest.find(' ');
    if (count == words.size() || words[count] != rest.substr(0, space)) return std::nullopt;
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return count;
}

// Whether `words` start with the words of `name`, and have no more when the verb takes none.
bool names(const Verb& verb, const std::vector<std::string>& words) {
  const auto length = nameLength(verb, words);
  return length && (!verb.words.empty() || words.size() == *length);
}

bool isOption(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

bool asksForUsage(std::string_view word) { return word == "--help" || word == "-h" || word == "--version"; }

// The options the verb's usage names: each "--name" in its words.
std::vector<std::string_view> optionsOf(const Verb& verb) {
  std::vector<std::string_view> options;
  const std::string_view words = verb.words;
  for (std::size_t at = words.find("--"); at != std::string_view::npos; at = words.find("--", at + 2)) {
    std::size_t end = at + 2;
    while (end < words.size() && (std::islower(static_cast<unsigned char>(words[end])) || words[end] == '-')) ++end;
    if (end > at + 2) options.push_back(words.substr(at, end - at));
    at = end - 2;
  }
  return options;
}

}  // namespace

std::span<const Verb> verbs() { return verbTable; }

const Verb* verbOf(const std::vector<std::string>& words) {
  for (const auto& verb : verbTable)
    if (names(verb, words)) return &verb;
  return nullptr;
}

std::string usageOf(const Verb& verb) {
  std::string usage = "usage: murmory " + std::string(verb.name);
  if (!verb.words.empty()) usage.append(" ").append(verb.words);
  return usage + "\n";
}

std::size_t endOfOptions(const std::vector<std::string>& words) {
  return static_cast<std::size_t>(std::find(words.begin(), words.end(), "--") - words.begin());
}

bool OptionWords::has(std::string_view flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }

const std::string* OptionWords::value(std::string_view option) const {
  for (auto at = settings.rbegin(); at != settings.rend(); ++at) {
    if (at->first == option) return &at->second;
  }
  return nullptr;
}

std::optional<OptionWords> readOptionWords(const std::vector<std::string>& words,
                                           std::initializer_list<std::string_view> flags,
                                           std::initializer_list<std::string_view> withValue) {
  const auto among = [](std::initializer_list<std::string_view> list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
  };
  OptionWords read;
  const std::size_t options = endOfOptions(words);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i == options) continue;
    if (i < options && among(flags, words[i])) {
      read.flags.push_back(words[i]);
    } else if (i < options && among(withValue, words[i])) {
      if (i + 1 >= options) return std::nullopt;
      read.settings.emplace_back(words[i], words[i + 1]);
      ++i;
    } else {
      read.values.push_back(words[i]);
    }
  }
  return read;
}

VerbReading readVerbWords(std::vector<std::string> words) {
  VerbReading reading;
  std::size_t nameWords = 0;
  for (const auto& verb : verbTable) {
    if (const auto length = nameLength(verb, words)) {
      reading.verb = &verb;
      reading.usage = usageOf(verb);
      nameWords = *length;
      break;
    }
  }
  // A first word that leads several verbs ("index") names them all for their usage.
  if (!reading.verb && !words.empty() && !isOption(words.front())) {
    for (const auto& verb : verbTable)
      if (verb.name.substr(0, verb.name.find(' ')) == words.front()) reading.usage += usageOf(verb);
    if (!reading.usage.empty()) nameWords = 1;
  }
  if (nameWords == 0) {
    reading.words = std::move(words);
    return reading;
  }
  const std::vector<std::string_view> known = reading.verb ? optionsOf(*reading.verb) : std::vector<std::string_view>();
  const auto end = words.begin() + static_cast<std::ptrdiff_t>(nameWords);
  const auto stop = std::find(end, words.end(), "--");
  for (auto word = end; word != stop; ++word) {
    if (!isOption(*word)) continue;
    if (asksForUsage(*word)) {
      reading.asksForUsage = true;
    } else if (reading.unknownOption.empty() && std::find(known.begin(), known.end(), *word) == known.end()) {
      reading.unknownOption = *word;
    }
  }
  if (!reading.verb) reading.unknownOption.clear();  // words that name no verb are refused as they are
  if (reading.verb && known.empty() && stop != words.end()) words.erase(stop);
  reading.words = std::move(words);
  return reading;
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
