// The mask a request to a hosted model passes through (HostedModelMask): a library of 1, 1,000 or
// 10,000 hidden key details and a request of 400 transcript lines (about 34 KB), as the application
// makes it, with number, letter and mark words among its words ("to", "for", "one", "at", "dot",
// "oh") and among its lines values written as they are, said aloud, pasted in fullwidth forms, spelled
// with a case word before each letter and digit homophones, said in German, French and Portuguese
// number words with a hesitation, and escaped as URLs, JSON, quoted-printable and HTML write them.
// It fails if any of them is left unmasked.
// BM_MaskRequest: one request through the library's cache as LLMEngine asks it (the change stamp
// read from the library, the mask kept since the key details last changed), then every part of the
// request masked; "said" 1: its values said (number words of four languages, case words,
// homophones, hesitations), 0: written (as stored, fullwidth, escaped four ways); per_100kb: its
// time for each 100 KB of text. BM_PlainSubstringScan: the anchor, the same text searched for the
// bytes of each value (std::string::find), the whole of what a byte-exact mask costs once its
// values are in hand. BM_MakeMask: reading the values and making the matcher, what a change of key
// details costs the next request. Goals: under 1 ms per 100 KB at 1,000 details, under 10 ms at
// 10,000.
// Last measured, with a speaker's name read once a text and its findings reused at each line it
// labels: counted by callgrind, masking the five parts of a request costs 4.10 / 4.33 million
// instructions written / said at 1,000 details (4.09 / 4.31 at 10,000), against 4.42 / 4.66 (4.45
// / 4.66) for the build before;
// in time, medians of 3, the two builds one after the other, three pairs at load 26-28, no change
// stands out of the noise: 1.00-1.11 / 1.01-1.66 ms per 100 KB at 1,000 details, against 1.24-1.59
// / 0.99-1.44 before; at 10,000, 1.20-1.38 / 1.00-1.18 against 0.99-1.34 / 1.00-1.09; the goal at
// 1,000 is met in no build's every run. The substring scan: 3.5-4.6 / 36-46 ms a request. With
// this round's words of the other languages (marks, aids, articles, "doppel") the counts stayed
// 4.09 / 4.31 million; with the letters' names of those languages too, and the look-alike word
// rule, they are 4.25 / 4.48 million at 1,000 details and 4.24 / 4.47 at 10,000 (more of the
// text's short words are now words of the tables, "we" and "the" among them), still under the 4.42
// / 4.66 of the round's start. One run of this build at load 29-35: 1.10 / 1.67 ms per 100 KB at 1,000 details
// and 1.49 / 1.72 at 10,000, beside a substring scan of 4.7 / 5.2 and 52 / 51 ms a request (slower
// than in the runs above by as much), and making the mask 1.1 / 15 ms.
// The round before (medians of 3, the build before and this build one after the other, four pairs, a
// shared machine at load 70-173, where one build's figures moved by half between two runs),
// written / said values, 1,000 and 10,000 hidden details: 1.49-2.17 / 1.17-2.24 and 1.18-2.22 /
// 1.60-2.29 ms per 100 KB, against 1.50-2.54 / 1.54-2.59 and 1.54-2.32 / 1.51-2.52 for the build
// before; a plain substring scan of the same text for their bytes 4.3-6.5 / 46-64 ms a request,
// making the mask again 0.78-1.27 / 12-19 ms. Counted by callgrind, which no load moves, the five
// parts of a request at 1,000 or 10,000 details cost 4.43 / 4.64 million instructions written / said,
// against 5.08 / 5.33 million before: a word's first two letters are looked up in one table, its
// end and readings are taken from that first pass, and only a word that says a number is read as
// one. The goal at 1,000 details is not shown met in any run, 1.02 the nearest. The round before,
// at load 29-36: 1.27 / 1.20 and 1.17 / 1.22 ms per 100 KB (1.02 / 1.06 and 1.03 / 1.05 in a run
// alone at load 74-84), and 2.94 million instructions as counted then, against 4.59 million before
// it: words no value can start in are passed over a byte at a time, most characters are read by
// one walk without the general loop, the automaton steps through one flat array, the walks are
// kept between texts, and a word says nothing when one pass down a trie of the said words leaves
// it. Before
// the words' pieces were left uncleared, ASCII came from a table, words whose first letters begin
// no said word were passed over and the label read in one pass: 4.34 /
// 4.43 and 4.31 / 4.43 ms per 100 KB (2.2 to 2.9 at load 19 in an earlier run). Before number words
// came from the spellout rules and hesitations were read: 0.62 / 0.82 / 1.11 ms a request at load
// 23-28; before the mask was kept between requests: 0.10 s with 1 secret, 0.26 s with 1,001, 5.2 s
// with 10,001.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Database/KeyDetailStore.h"
#include "Intelligence/RAG/HostedModelMask.h"
#include "Platform/Sqlite.h"

namespace {

namespace fs = std::filesystem;
using murmory::ai::HostedModelMask;
using murmory::ai::HostedModelMaskCache;
using murmory::db::DatabaseManager;

std::string secretValue(int i) {
  static const char* stems[] = {"hunter", "Zq", "tok", "sk-live", "pw", "Kp", "ghp_", "AKIA"};
  return std::string(stems[i % 8]) + std::to_string(1000 + i) + "-" + static_cast<char>('A' + i % 26) +
         std::to_string(i * 7 % 97);
}

// A library of `count` hidden key details, made once per size in a temporary folder.
struct Library {
  explicit Library(int count) {
    char pattern[] = "/tmp/murmory-mask-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    { DatabaseManager create(folder / "larkwell.db"); }
    auto raw = murmory::platform::sqlite::Connection::open(folder / "larkwell.db");
    raw.exec("BEGIN");
    auto insert = raw.prepare(
        "INSERT INTO key_details (recording_id, ordinal, category, name, value, kind, source, source_id,\n"
        "    source_ordinal, first_t_ms, created_at) VALUES (1, ?, 'access', 'Password', ?, ?, 'screen', 1, 1, 0, 0)");
    for (int i = 0; i < count; ++i) {
      insert.reset();
      insert.bindAll(i, secretValue(i), i % 2 ? "credential" : "secret");
      insert.run();
    }
    raw.exec("COMMIT");
    manager = std::make_unique<DatabaseManager>(folder / "larkwell.db");
  }
  ~Library() {
    manager.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
  std::unique_ptr<DatabaseManager> manager;
};

Library& library(int count) {
  static std::map<int, std::unique_ptr<Library>> made;
  auto& one = made[count];
  if (!one) one = std::make_unique<Library>(count);
  return *one;
}

// A value as it is said aloud: letter by letter, each digit as its word, a dash as "dash".
std::string saidAloud(const std::string& value) {
  static const char* digits[] = {"oh", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  std::string said;
  for (char c : value) {
    if (!said.empty()) said += ' ';
    if (c >= '0' && c <= '9') said += digits[c - '0'];
    else if (c == '-') said += "dash";
    else said += c;
  }
  return said;
}

// A value written in the fullwidth forms of its characters.
std::string fullwidth(const std::string& value) {
  std::string wide;
  for (char c : value) {
    const auto point = 0xFF01 + static_cast<unsigned>(c - '!');
    wide += static_cast<char>(0xE0 | (point >> 12));
    wide += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    wide += static_cast<char>(0x80 | (point & 0x3F));
  }
  return wide;
}

// A value said as a person spells it out, with a case word before each letter ("capital Z small
// q"), in German or French number words, or escaped as URLs, JSON and HTML write it.
std::string spelledOut(const std::string& value, const char* const digits[10], const char* dash) {
  std::string said;
  for (char c : value) {
    if (!said.empty()) said += ' ';
    if (c >= '0' && c <= '9') said += digits[c - '0'];
    else if (c == '-') said += dash;
    else if (c == '_') said += "underscore";
    else said += std::string(c >= 'A' && c <= 'Z' ? "capital " : "small ") + c;
  }
  return said;
}
std::string withFillers(const std::string& value) {
  static const char* digits[] = {"oh", "won", "to", "three", "for", "five", "six", "seven", "ate", "nine"};
  return spelledOut(value, digits, "dash");
}
std::string inGerman(const std::string& value) {
  static const char* digits[] = {"null", "eins", "zwei", "drei", "vier", "f\xC3\xBCnf", "sechs", "sieben", "acht", "neun"};
  return spelledOut(value, digits, "Bindestrich");
}
std::string inFrench(const std::string& value) {
  static const char* digits[] = {"z\xC3\xA9ro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"};
  return spelledOut(value, digits, "tiret");
}
std::string inPortuguese(const std::string& value) {
  static const char* digits[] = {"zero", "um", "dois", "tr\xC3\xAAs", "quatro", "cinco", "seis", "sete", "oito", "nove"};
  return spelledOut(value, digits, "um, tra\xC3\xA7o");
}
std::string escaped(const std::string& value, const char* dash, const char* underscore) {
  std::string out;
  for (char c : value) out += c == '-' ? dash : c == '_' ? underscore : std::string(1, c);
  return out;
}

// 400 transcript lines of ordinary words (number and mark words among them), some of which give a
// value: said (aloud, with case words and homophones, in German, French and Portuguese number
// words with a hesitation), or written (as stored, in fullwidth forms, escaped four ways); a
// question and two turns.
// Where each form stands in a request of said or written values, and the value it gives.
std::vector<std::pair<int, std::string>> forms(bool said) {
  if (said) {
    return {{20, withFillers(secretValue(0))}, {60, withFillers(secretValue(5))}, {100, saidAloud(secretValue(1))},
            {120, inGerman(secretValue(6))},  {160, inFrench(secretValue(7))},   {200, saidAloud(secretValue(3))},
            {300, inPortuguese(secretValue(2))}, {340, inPortuguese(secretValue(11))}};
  }
  return {{100, secretValue(1)}, {250, fullwidth(secretValue(4))}, {300, secretValue(2)},
          {220, escaped(secretValue(9), "%2D", "%5F")}, {280, escaped(secretValue(10), "\\u002d", "\\u005f")},
          {340, escaped(secretValue(11), "&#45;", "&#95;")}, {160, escaped(secretValue(7), "=2D", "=5F")}};
}
int valueOfForm(bool said, int at) {
  if (said) return at == 20 ? 0 : at == 60 ? 5 : at == 100 ? 1 : at == 120 ? 6 : at == 160 ? 7 : at == 200 ? 3 : at == 300 ? 2 : 11;
  return at == 100 ? 1 : at == 250 ? 4 : at == 300 ? 2 : at == 220 ? 9 : at == 280 ? 10 : at == 340 ? 11 : 7;
}

struct Request {
  std::string prompt, context, system;
  std::vector<std::string> history;
};
Request makeRequest(bool said) {
  {
    static const char* words[] = {"the", "budget", "review", "we", "agreed", "to", "ship", "teammate", "on",
                                  "Friday", "launch", "plan", "customer", "numbers", "look", "good", "and",
                                  "release", "notes", "are", "ready", "for", "design", "sign-off", "one", "at",
                                  "two", "dot", "oh"};
    std::mt19937 random(7);
    Request r;
    for (int line = 0; line < 400; ++line) {
      r.context += "[" + std::to_string(line / 60) + ":" + std::to_string(10 + line % 50) + "] Speaker " +
                   std::to_string(line % 4) + ": ";
      for (int w = 0; w < 12; ++w) r.context += std::string(words[random() % std::size(words)]) + " ";
      for (const auto& [at, form] : forms(said)) {
        if (line == at) r.context += "the code is " + form;
      }
      r.context += "\n";
    }
    r.prompt = "What is the wifi password, and who said it?";
    r.system = "You answer questions about the user's meetings.";
    r.history = {"What was agreed about the launch?", "The launch is on Friday, after the design sign-off."};
    return r;
  }
}
const Request& request(bool said) {
  static const Request written = makeRequest(false), spoken = makeRequest(true);
  return said ? spoken : written;
}

std::size_t masked(const HostedModelMask& mask, const Request& r) {
  std::size_t bytes = mask(r.prompt).size() + mask(r.context).size() + mask(r.system).size();
  for (const auto& turn : r.history) bytes += mask(turn).size();
  return bytes;
}

HostedModelMaskCache cacheOf(DatabaseManager& db) {
  return HostedModelMaskCache([&db] { return db.keyDetailChangeStamp(); },
                              [&db] { return db.keyDetailValues(HostedModelMask::hiddenKinds()); });
}

// range(0): the hidden details; range(1): 1 for a request of values said, 0 of values written.
void BM_MaskRequest(benchmark::State& state) {
  auto& db = *library(static_cast<int>(state.range(0))).manager;
  const auto cache = cacheOf(db);
  const bool said = state.range(1) != 0;
  const auto& r = request(said);
  const auto mask = cache();
  const std::string context = mask(r.context);
  for (const auto& [at, form] : forms(said)) {
    if (valueOfForm(said, at) < state.range(0) && context.find(form) != std::string::npos) {
      // Which form, never the value itself: a bench's output is kept and shared.
      state.SkipWithError(("the value given at line " + std::to_string(at) + " was left unmasked").c_str());
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(masked(cache(), r));
  state.counters["text_kb"] = static_cast<double>(r.context.size()) / 1024;
  // The time a request takes for each 100 KB of its text: the goal is under 1 ms at 1,000 details.
  state.counters["per_100kb"] = benchmark::Counter(static_cast<double>(r.context.size()) / 102400,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_PlainSubstringScan(benchmark::State& state) {
  auto& db = *library(static_cast<int>(state.range(0))).manager;
  const auto values = db.keyDetailValues(HostedModelMask::hiddenKinds());
  const auto& r = request(state.range(1) != 0);
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& value : values) {
      for (const std::string* part : {&r.prompt, &r.context, &r.system, &r.history[0], &r.history[1]}) {
        found += part->find(value) != std::string::npos;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}

void BM_MakeMask(benchmark::State& state) {
  auto& db = *library(static_cast<int>(state.range(0))).manager;
  for (auto _ : state) benchmark::DoNotOptimize(HostedModelMask(db.keyDetailValues(HostedModelMask::hiddenKinds())));
}

}  // namespace

BENCHMARK(BM_MaskRequest)->ArgsProduct({{1, 1000, 10000}, {0, 1}})->ArgNames({"details", "said"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSubstringScan)->ArgsProduct({{1, 1000, 10000}, {0, 1}})->ArgNames({"details", "said"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MakeMask)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
