// A user's afternoon with the real binary, AI on and the window's video on: a detected call whose
// window holds still, a recording asked for by the verb, a third one whose work is cut off by a
// quit, junk dropped into the recordings folder, and the relaunch that finishes the work once and
// finds every recording through status, search and the MCP relay. What the run leaves on disk is
// the user's alone, and its log carries no title, word said or path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "MCPRelayChild.h"
#include "support/CaptureServices.h"
#include "support/Eventually.h"
#include "support/FileMode.h"
#include "support/Installed.h"
#include "support/Process.h"
#include "support/TempFolder.h"
#include "support/TinyLocalModel.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using support::fileText;
using support::occurrences;

const char* const kSaid = "The quarterly budget review is scheduled for next Tuesday. ";
// Words of the speech that no line of the application says itself ("budget" is the muxer's).
const char* const kSaidWords[] = {"quarterly", "Tuesday", "scheduled"};

class AfternoonApplicationProcess : public support::ApplicationProcess {
 protected:
  void SetUp() override {
    ApplicationProcess::SetUp();
    fs::create_directories(folder_ / "mcp");
    fs::permissions(folder_ / "mcp", fs::perms::owner_all, fs::perm_options::replace);
  }

  // Flite's speech of `repeats` sentences, as the meeting's microphone hears it.
  fs::path speech(const std::string& name, int repeats) {
    std::string text;
    for (int i = 0; i < repeats; ++i) text += kSaid;
    const fs::path file = folder_ / name;
    EXPECT_EQ(support::runProcess({"flite", "-voice", "kal16", "-t", text, "-o", file.string()}), 0);
    return file;
  }
  void say(const fs::path& speech) { ASSERT_EQ(pulse_.run({"paplay", "--device=micsink", speech.string()}), 0); }

  // Both runs' logs, in order.
  std::string logs() const { return fileText(folder_ / "first.log") + fileText(folder_ / "second.log"); }
  // A generation ends one of two ways: the tiny model's words may give nothing worth keeping.
  static std::size_t generationsEnded(const std::string& log, std::int64_t id) {
    const std::string n = std::to_string(id);
    return occurrences(log, "Completed AI generation for recording " + n + "\n") +
           occurrences(log, "AI generation for recording " + n + " ended without generating anything");
  }
  bool processed(std::int64_t id, std::chrono::milliseconds timeout) {
    const std::string n = std::to_string(id);
    return support::eventually(
        [&] {
          const std::string log = fileText(appLog_);
          return log.find("Completed transcription for recording " + n + "\n") != std::string::npos &&
                 generationsEnded(log, id) > 0;
        },
        timeout);
  }


  // The window videos in the recordings folder.
  std::vector<fs::path> videos() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(recordings(), error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(".") && name.ends_with("_video.mov")) found.push_back(entry.path());
    }
    return found;
  }

  // The kinds of the movie's tracks, one a line.
  static std::string trackKinds(const fs::path& movie) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    support::ProcessOptions options;
    options.descriptors.emplace_back(out[1], 1);
    const pid_t pid = support::spawnProcess(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", movie.string()}, options);
    ::close(out[1]);
    std::string text = readAll(out[0]);
    support::waitForExit(pid, 60s);
    return text;
  }

  // The line of `log` that holds `what` in any case, to show which one leaked; empty when none does.
  static std::string lineHolding(const std::string& log, const std::string& what) {
    auto lower = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    const auto at = lower(log).find(lower(what));
    if (at == std::string::npos) return "";
    const auto begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    return log.substr(begin, log.find('\n', at) - begin);
  }

  // Every file and folder under `root` whose mode is not the user's alone, but those in `theirs`.
  static std::vector<std::string> notPrivate(const fs::path& root, const std::set<fs::path>& theirs) {
    std::vector<std::string> open;
    std::error_code error;
    if (const unsigned mode = support::modeOf(root); mode != 0700u) open.push_back(root.string() + " " + std::to_string(mode));
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (theirs.count(it->path()) != 0) continue;
      const unsigned wanted = it->is_directory() ? 0700u : 0600u;
      if (const unsigned mode = support::modeOf(it->path()); mode != wanted) {
        open.push_back(it->path().string() + " " + std::to_string(mode));
      }
    }
    return open;
  }

  murmory::testsupport::PulseServer pulse_;
  murmory::testsupport::XvfbDisplay display_;
};

TEST_F(AfternoonApplicationProcess, AnAfternoonOfCallsAQuitAndAJunkedFolderEndsWithEveryRecordingWorkedUpOnce) {
  const murmory::ai::LocalModelFiles::Roots roots{std::nullopt, std::nullopt, folder_ / ".cache" / "Murmory" / "models", std::nullopt};
  MURMORY_REQUIRE_INSTALLED(support::installTinyModelAsDefault(roots), "the tiny model (ctest writes it first)");
  ASSERT_TRUE(pulse_.ready());
  ASSERT_TRUE(display_.ready());
  ASSERT_EQ(pulse_.run({"pactl", "set-default-source", "mic"}), 0);
  fs::create_directories(folder_ / "config" / "murmory");
  // No hub answers: chat's text-embedding model cannot be fetched; the language model needs no fetch.
  std::ofstream(folder_ / "config" / "murmory" / "settings.json")
      << R"({"recordVideoEnabled": true, "connect.mcpEnabled": true, "modelHubEndpoint": "http://127.0.0.1:1"})";
  extraEnvironment_ = {"PULSE_SERVER=" + pulse_.server(), "DISPLAY=" + display_.name(), "MURMORY_LOG_LEVEL=debug",
                       "MURMORY_MCP_SOCKET_DIR=" + (folder_ / "mcp").string()};
  const fs::path shortSpeech = speech("short.wav", 2);
  const fs::path longSpeech = speech("long.wav", 3);

  appLog_ = folder_ / "first.log";
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);

  // 1. A detected call whose window holds still while it is spoken in, recorded until the app quits.
  const pid_t zoom = support::spawnProcess({MURMORY_FAKE_MEETING_APP, "--device", "mic", "--window", "Zoom Meeting"},
                                           {.environment = {"PULSE_SERVER=" + pulse_.server(), "DISPLAY=" + display_.name()},
                                            .output = folder_ / "zoom.log"});
  ASSERT_GT(zoom, 0);
  started_.push_back(zoom);
  ASSERT_TRUE(support::eventually([&] { return command({"status"}).second.find("recording=recording") != std::string::npos; }, 30s))
      << fileText(appLog_);
  ASSERT_TRUE(support::eventually([&] { return !videos().empty(); }, 30s)) << fileText(appLog_);
  say(shortSpeech);
  support::stopProcess(zoom);
  ASSERT_TRUE(support::eventually([&] { return rowCount() == "1\n"; }, 60s)) << fileText(appLog_);

  // Then one asked for by the verb.
  ASSERT_TRUE(support::eventually([&] { return command({"status"}).second.find("recording=idle") != std::string::npos; }, 30s));
  auto [started, startText] = command({"record", "start"});
  ASSERT_EQ(started, 0) << startText;
  say(shortSpeech);
  auto [stopped, stopText] = command({"record", "stop"});
  ASSERT_EQ(stopped, 0) << stopText;
  ASSERT_TRUE(support::eventually([&] { return rowCount() == "2\n"; }, 60s)) << fileText(appLog_);

  // 2. Both are muxed, transcribed and generated, and the still window's slides are read.
  EXPECT_TRUE(processed(1, 120s)) << fileText(appLog_);
  EXPECT_TRUE(processed(2, 120s)) << fileText(appLog_);
  EXPECT_TRUE(logShows("Slides: recording 1 done in", 60s)) << fileText(appLog_);
  // The window's video, muxed with the call's sound.
  for (const auto& video : videos()) {
    EXPECT_TRUE(support::eventually([&] { return trackKinds(video) == "video\naudio\n"; }, 60s)) << video.filename();
  }

  // 3. A third recording, and a quit while its work runs.
  ASSERT_EQ(command({"record", "start"}).first, 0);
  say(longSpeech);
  ASSERT_EQ(command({"record", "stop"}).first, 0);
  ASSERT_TRUE(logShows("Starting transcription for recording 3", 60s)) << fileText(appLog_);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
  EXPECT_EQ(occurrences(fileText(appLog_), "Murmory stopped"), 1u) << fileText(appLog_);
  EXPECT_EQ(rowCount(), "3\n");
  const auto pending = pendingWork();
  EXPECT_TRUE(holds(pending, "transcriptions", 3) || holds(pending, "aiGenerations", 3)) << pending.dump();

  // 4. Junk in the recordings folder: random bytes, and a movie cut before its index.
  const fs::path whole = folder_ / "whole.mov";
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=4", "-c:a", "aac",
                                 whole.string()}),
            0);
  const std::string wholeBytes = fileText(whole);
  std::string random(20'000, '\0');
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
  const std::vector<std::pair<fs::path, std::string>> junk{
      {recordings() / "Random_2026-12-17T10-00-00Z.mov", random},
      {recordings() / "Half_2026-12-17T11-00-00Z.mov", wholeBytes.substr(0, wholeBytes.size() / 2)}};
  std::set<fs::path> theirs;
  for (const auto& [file, bytes] : junk) {
    std::ofstream(file, std::ios::binary) << bytes;
    theirs.insert(file);
  }

  // 5. The relaunch finishes what the quit left, once, and leaves the junk out.
  appLog_ = folder_ / "second.log";
  const pid_t relaunched = start();
  ASSERT_GT(relaunched, 0);
  ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);
  EXPECT_TRUE(processed(3, 120s)) << fileText(appLog_);
  EXPECT_EQ(query("select count(*) from transcripts"), "3\n");
  EXPECT_EQ(rowCount(), "3\n");
  for (const auto& [file, bytes] : junk) EXPECT_EQ(fileText(file), bytes) << file.filename();
  EXPECT_EQ(occurrences(fileText(appLog_), "does not play; it is left in the folder and not imported"), junk.size()) << fileText(appLog_);

  const auto status = command({"status"});
  EXPECT_EQ(status.first, 0);
  for (const char* field : {"state=ready", "recording=idle", "window-video=on", "AI-model=ready"}) {
    EXPECT_NE(status.second.find(field), std::string::npos) << field << status.second;
  }
  const auto found = verb({"search", "budget"});
  EXPECT_EQ(found.status, 0) << found.err;
  for (int id = 1; id <= 3; ++id) {
    EXPECT_NE(found.out.find("recording " + std::to_string(id) + " "), std::string::npos) << id << found.out;
  }
  ASSERT_TRUE(support::eventually([&] { return command({"status"}).second.find("mcp=listening") != std::string::npos; }));
  {
    murmory::app::testing::RelayChild relay(folder_ / "mcp");
    relay.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                {"params", {{"name", "search_transcripts"}, {"arguments", {{"query", "budget"}}}}}});
    const auto hits = relay.answer(1);
    ASSERT_TRUE(hits);
    std::set<std::string> links;
    for (const auto& hit : (*hits)["result"]["structuredContent"]["results"]) {
      const std::string link = hit.value("deep_link", "");
      links.insert(link.substr(0, link.find('?')));
    }
    EXPECT_EQ(links, (std::set<std::string>{"murmory://recording/1", "murmory://recording/2", "murmory://recording/3"}))
        << hits->dump();
  }
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(relaunched), 0);

  // Each recording transcribed and generated exactly once over both runs.
  const std::string log = logs();
  for (int id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(occurrences(log, "Completed transcription for recording " + std::to_string(id) + "\n"), 1u);
    EXPECT_EQ(generationsEnded(log, id), 1u);
  }
  EXPECT_EQ(query("select count(*) from transcripts group by recording_id having count(*) > 1"), "");

  // 6. What the app wrote is the user's alone, and its log names nothing of theirs.
  EXPECT_EQ(notPrivate(recordings(), theirs), std::vector<std::string>{});
  EXPECT_EQ(notPrivate(folder_ / "data" / "Murmory", {}), std::vector<std::string>{});
  for (const char* word : kSaidWords) EXPECT_EQ(lineHolding(log, word), "");
  EXPECT_EQ(lineHolding(log, "Zoom Meeting"), "");  // the window's title
  std::istringstream titles(query("select title from recordings"));
  for (std::string title; std::getline(titles, title);) {
    if (title.size() >= 4) {
      EXPECT_EQ(lineHolding(log, title), "") << title;
    }
  }
  EXPECT_EQ(lineHolding(log, folder_.path().string()), "");
}

}  // namespace
