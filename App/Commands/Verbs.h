#pragma once
// The verbs of `murmory`, in one table that the small program, the application's program and the
// usage text all read: a verb added here is dispatched by where it runs and shown in the usage.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmory::app {

struct Verb {
  enum class Runs {
    // The words go to the running application as one request line, from either program.
    inRunningApplication,
    // The small program answers it, asking the running application; open, search and search-model go
    // on to the application's program when none answers.
    inSmallProgram,
    // Only the application's program answers it (the small program hands it over).
    inApplicationProgram,
  };
  // What the user types first ("index transcripts", "index frames": one verb word may lead two).
  std::string_view name;
  // What may follow the name, as the usage shows it; none: the verb is its name alone.
  std::string_view words;
  Runs runs;
  // The usage shows this verb at the start of a new line.
  bool startsUsageLine = false;
};

// Every verb, in the usage's order.
std::span<const Verb> verbs();

// The verb `words` start with, and none for words that name none. A verb without words of its own
// names only itself alone ("setup", not "setup now").
const Verb* verbOf(const std::vector<std::string>& words);

// The usage of every verb, as `murmory` prints it for words it does not know.
std::string usageOfVerbs();

// "usage: murmory <name> <words>" and a line feed.
std::string usageOf(const Verb& verb);

// The one rule by which every verb reads the words after its name. Up to the first "--", a word
// that begins with "-" ("-" alone aside) is an option; after it every word is a value, whatever it
// begins with. Among the options, "--help", "-h" and "--version" ask for the verb's usage, and
// nothing else is done; the verb's own options are those its usage names ("[--json]"); any other
// option is refused, so that a flag is never taken for a name, a question or a setting's value.
struct VerbReading {
  // The verb whose name the words begin with (more words after a verb without words of its own
  // included); none when they name none.
  const Verb* verb = nullptr;
  // The usage to print: of that verb, or of every verb that a first word alone leads ("index").
  std::string usage;
  bool asksForUsage = false;
  std::string unknownOption;  // the first option the verb does not know; empty when none
  // The words as the verb's reader takes them. A verb without options of its own gets them with
  // the first "--" taken out, so each is a value; a verb with options gets the "--" and reads up to
  // it with endOfOptions.
  std::vector<std::string> words;
};
VerbReading readVerbWords(std::vector<std::string> words);

// Where a verb with options of its own stops looking for them in its words (the words after its
// name): the index of the first "--", or the number of words.
std::size_t endOfOptions(const std::vector<std::string>& words);

// The words after a verb's name as a verb with options of its own reads them, by the same rule:
// before the first "--", each of `flags` is an option alone and each of `withValue` takes the
// word after it (before the "--" too) as its value; every other word, and every word after the
// "--", is one of `values`, in order. None when an option that takes a value has none.
struct OptionWords {
  std::vector<std::string> flags;                              // as given
  std::vector<std::pair<std::string, std::string>> settings;  // option and value, as given
  std::vector<std::string> values;
  bool has(std::string_view flag) const;
  // The value given last to `option`; none when it was not given.
  const std::string* value(std::string_view option) const;
};
std::optional<OptionWords> readOptionWords(const std::vector<std::string>& words,
                                           std::initializer_list<std::string_view> flags,
                                           std::initializer_list<std::string_view> withValue);

}  // namespace murmory::app
