// Every coroutine the product starts without awaiting it starts through platform::spawn: a direct
// asio::co_spawn with a detached completion runs the coroutine inline in its caller up to its first
// suspension when the caller already runs on the executor, so a caller holding a lock the work
// takes deadlocks on itself. The platform layer, which builds spawn, is left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

bool isWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `source` with its comments, string and character literals blanked out (line breaks kept), so
// that neither a comment nor a text about co_spawn counts.
std::string codeOnly(const std::string& source) {
  std::string code = source;
  enum class In { code, line, block, text, character, raw } in = In::code;
  std::string rawEnd;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = source[i];
    const char next = i + 1 < source.size() ? source[i + 1] : '\0';
    const auto blank = [&](std::size_t at) {
      if (code[at] != '\n') code[at] = ' ';
    };
    switch (in) {
      case In::code:
        if (c == '/' && next == '/') {
          in = In::line;
          blank(i);
        } else if (c == '/' && next == '*') {
          in = In::block;
          blank(i);
        } else if (c == 'R' && next == '"' && (i == 0 || !isWordCharacter(source[i - 1]))) {
          const auto open = source.find('(', i + 2);
          if (open == std::string::npos) break;
          rawEnd = ")" + source.substr(i + 2, open - i - 2) + "\"";
          in = In::raw;
        } else if (c == '"') {
          in = In::text;
        } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(source[i - 1])))) {
          in = In::character;  // not a digit separator (1'000)
        }
        break;
      case In::line:
        if (c == '\n') {
          in = In::code;
        } else {
          blank(i);
        }
        break;
      case In::block:
        blank(i);
        if (c == '*' && next == '/') {
          blank(i + 1);
          ++i;
          in = In::code;
        }
        break;
      case In::text:
      case In::character:
        if (c == '\\') {
          blank(i);
          if (i + 1 < code.size()) blank(++i);
        } else if (c == (in == In::text ? '"' : '\'')) {
          in = In::code;
        } else {
          blank(i);
        }
        break;
      case In::raw:
        if (source.compare(i, rawEnd.size(), rawEnd) == 0) {
          i += rawEnd.size() - 1;
          in = In::code;
        } else {
          blank(i);
        }
        break;
    }
  }
  return code;
}

// Each "file:line" where a co_spawn call is completed detached.
std::vector<std::string> detachedCoSpawns(const fs::path& file, const std::string& shown) {
  std::ifstream in(file, std::ios::binary);
  const std::string code = codeOnly(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  std::vector<std::string> found;
  const std::string name = "co_spawn";
  for (auto at = code.find(name); at != std::string::npos; at = code.find(name, at + name.size())) {
    if (at > 0 && isWordCharacter(code[at - 1])) continue;
    auto open = at + name.size();
    while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open]))) ++open;
    if (open >= code.size() || code[open] != '(') continue;
    int depth = 0;
    auto close = open;
    for (; close < code.size(); ++close) {
      if (code[close] == '(') ++depth;
      if (code[close] == ')' && --depth == 0) break;
    }
    const std::string arguments = code.substr(open, close - open);
    for (auto d = arguments.find("detached"); d != std::string::npos; d = arguments.find("detached", d + 1)) {
      const bool word = (d == 0 || !isWordCharacter(arguments[d - 1])) &&
                        (d + 8 >= arguments.size() || !isWordCharacter(arguments[d + 8]));
      if (!word) continue;
      const auto line = 1 + std::count(code.begin(), code.begin() + static_cast<long>(at), '\n');
      found.push_back(shown + ":" + std::to_string(line));
      break;
    }
  }
  return found;
}

TEST(DetachedWork, TheCheckFindsADetachedCoSpawnInCodeOnly) {
  murmory::testing::TempFolder folder;
  const fs::path file = folder.path() / "spawns.cpp";
  std::ofstream(file) << "// asio::co_spawn(ex, work(), asio::detached) in a comment\n"
                         "auto text = \"co_spawn(ex, work(), asio::detached)\";\n"
                         "platform::spawn(strand_, std::move(task), asio::detached);\n"
                         "co_await asio::co_spawn(strand_, f(), asio::use_awaitable);\n"
                         "asio::co_spawn(strand_,\n"
                         "    std::move(task), asio::bind_cancellation_slot(s.slot(), asio::detached));\n"
                         "co_spawn (pool, g(1'000), detached);\n";
  EXPECT_EQ(detachedCoSpawns(file, "f"), (std::vector<std::string>{"f:5", "f:7"}));
}

TEST(DetachedWork, EveryDetachedCoroutineOutsideThePlatformLayerStartsThroughSpawn) {
  const fs::path root = fs::path(MURMORY_TESTS_DIR).parent_path();
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const char* folder : {"App", "Database", "Intelligence", "MCPHelper", "Sonvelt", "UI"}) {
    ASSERT_TRUE(fs::is_directory(root / folder)) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const auto extension = entry.path().extension();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
      ++files;
      const auto more = detachedCoSpawns(entry.path(), fs::relative(entry.path(), root).string());
      found.insert(found.end(), more.begin(), more.end());
    }
  }
  EXPECT_GT(files, 100u);
  EXPECT_TRUE(found.empty()) << "start these through platform::spawn: " << ::testing::PrintToString(found);
}

}  // namespace
