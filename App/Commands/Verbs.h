#pragma once
// The verbs of `murmory`, in one table that the small program, the application's program and the
// usage text all read: a verb added here is dispatched by where it runs and shown in the usage.
#include <span>
#include <string>
#include <string_view>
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

}  // namespace murmory::app
