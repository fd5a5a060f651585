#pragma once
// The library the search benchmarks share: 10,000 recordings, each with 40 transcript segments
// spoken by four of 2,000 named people, 3 slides, 2 key screens and 100 indexed frames (400,000
// segments and 1,000,000 frame rows), words drawn Zipf-like from a vocabulary with a few very
// common words and a long tail. It is generated once per run into a temporary database and
// removed at exit; MURMORY_BENCH_LIBRARY names a database file to keep and reuse across runs.
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Database/SearchStore.h"
#include "Platform/Sqlite.h"

namespace murmory::bench {

namespace fs = std::filesystem;
using murmory::db::DatabaseManager;
using murmory::platform::sqlite::Connection;

inline constexpr int kRecordings = 10000;
inline constexpr int kSegmentsPerRecording = 40;
inline constexpr int kSlidesPerRecording = 3;
inline constexpr int kScreensPerRecording = 2;
inline constexpr int kFramesPerRecording = 100;
inline constexpr int kSpeakers = 2000;
// "Alma Berg", "Alma Cole", ...: 50 given names by 40 family names.
inline std::string speakerName(int index) {
  static const char* given[] = {"Alma", "Bruno", "Carla", "Dmitri", "Elena", "Farid", "Greta", "Hugo", "Ines", "Jonas",
                                "Kira", "Lars", "Mona", "Nils", "Olga", "Pavel", "Quinn", "Rosa", "Stefan", "Tara",
                                "Ugo", "Vera", "Walt", "Xenia", "Yusuf", "Zora", "Anton", "Berit", "Cyril", "Dalia",
                                "Emil", "Freya", "Gideon", "Hedda", "Igor", "Juno", "Kasper", "Lidia", "Magnus", "Nadia",
                                "Oskar", "Petra", "Rune", "Sanna", "Tobias", "Ulla", "Viktor", "Wanda", "Yara", "Zeno"};
  static const char* family[] = {"Berg", "Cole", "Dahl", "Eck", "Falk", "Gray", "Holm", "Iver", "Jung", "Kent",
                                 "Lund", "Moss", "Nash", "Orr", "Pike", "Quist", "Roth", "Sand", "Thorn", "Uhl",
                                 "Voss", "Wahl", "Yates", "Zell", "Ash", "Brink", "Crane", "Drake", "Ebert", "Frost",
                                 "Gale", "Hart", "Ives", "Jensen", "Krag", "Lind", "Mohr", "Noll", "Ott", "Pratt"};
  return std::string(given[index % 50]) + " " + family[(index / 50) % 40];
}

// A vocabulary with a few very common words and a long tail, so that queries range from a handful
// of matches to a large share of the library.
inline std::vector<std::string> vocabulary() {
  std::vector<std::string> words = {"the", "meeting", "budget", "review", "roadmap", "customer", "release",
                                    "deadline", "design", "invoice"};
  for (int i = 0; i < 4000; ++i) words.push_back("term" + std::to_string(i));
  return words;
}

inline std::string sentence(std::mt19937& rng, const std::vector<std::string>& words, int length) {
  // Zipf-like: low indexes are picked far more often.
  std::uniform_real_distribution<double> uniform(0, 1);
  std::string text;
  for (int i = 0; i < length; ++i) {
    const double u = uniform(rng);
    const auto index = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(words.size()));
    if (!text.empty()) text += ' ';
    text += words[std::min(index, words.size() - 1)];
  }
  return text;
}

struct Library {
  fs::path folder;
  fs::path file;
  std::unique_ptr<DatabaseManager> manager;
  std::unique_ptr<Connection> raw;

  bool keep = false;

  // MURMORY_BENCH_LIBRARY names a database file to keep and reuse across runs; by default the
  // library lives in a temporary folder for one run.
  Library() {
    if (const char* path = ::getenv("MURMORY_BENCH_LIBRARY"); path != nullptr && *path != '\0') {
      file = path;
      keep = true;
    } else {
      char pattern[] = "/tmp/murmory-bench-XXXXXX";
      folder = ::mkdtemp(pattern);
      file = folder / "larkwell.db";
    }
    if (!fs::exists(file)) {
      { DatabaseManager create(file); }  // the schema
      fill();
    }
    manager = std::make_unique<DatabaseManager>(file);
    raw = std::make_unique<Connection>(Connection::open(file));
    raw->exec("PRAGMA cache_size = -32768");  // the page cache of the manager's connection
  }
  ~Library() {
    raw.reset();
    manager.reset();
    std::error_code ignored;
    if (!keep) fs::remove_all(folder, ignored);
  }

  void fill() {
    auto db = Connection::open(file);
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("BEGIN");
    std::mt19937 rng(42);
    const auto words = vocabulary();
    // Lengths vary as in real transcripts and screens, which also keeps BM25 scores from tying.
    auto length = [&rng](int least, int most) { return std::uniform_int_distribution<int>(least, most)(rng); };
    auto recording = db.prepare(
        "INSERT INTO recordings (id, title, date, duration, file_url, file_size, has_transcript)\n"
        "VALUES (?, ?, '2026-01-01T00:00:00.000', 3600, ?, 1, 1)");
    auto transcript = db.prepare(
        "INSERT INTO transcripts (id, recording_id, full_text, processing_time, created_at)\n"
        "VALUES (?, ?, '', 1, '2026-01-01T00:00:00.000')");
    auto segment = db.prepare(
        "INSERT INTO transcript_segments (id, transcript_id, start_time, end_time, text, speaker, confidence)\n"
        "VALUES (?, ?, ?, ?, ?, ?, 1)");
    auto segmentText = db.prepare("INSERT INTO segment_search (text, recording_id, segment_id) VALUES (?, ?, ?)");
    auto slide = db.prepare(
        "INSERT INTO slides (id, recording_id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y, crop_w,\n"
        "    crop_h, dhash, confidence, kind, title, ocr_text)\n"
        "VALUES (?, ?, ?, ?, 'slide.png', 1280, 720, 0, 0, 1, 1, 0, 0.9, 'slides', ?, ?)");
    auto slideText = db.prepare("INSERT INTO slide_text (rowid, title, ocr_text, recording_id) VALUES (?, ?, ?, ?)");
    auto slideAppearance =
        db.prepare("INSERT INTO slide_appearances (slide_id, recording_id, start_ms, end_ms) VALUES (?, ?, ?, ?)");
    auto screen = db.prepare(
        "INSERT INTO screen_captures (id, recording_id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y,\n"
        "    crop_w, crop_h, dhash, title, ocr_text, featured)\n"
        "VALUES (?, ?, ?, ?, 'screen.png', 800, 600, 0, 0, 1, 1, 0, ?, ?, ?)");
    auto screenText =
        db.prepare("INSERT INTO screen_capture_text (rowid, title, ocr_text, recording_id) VALUES (?, ?, ?, ?)");
    auto screenAppearance = db.prepare(
        "INSERT INTO screen_capture_appearances (capture_id, recording_id, start_ms, end_ms) VALUES (?, ?, ?, ?)");
    auto frameState = db.prepare(
        "INSERT INTO frame_index_state (recording_id, phase, pipeline_version, video_size, video_mtime, updated_at)\n"
        "VALUES (?, 'ready', 1, 1, 1, 1)");
    auto frame = db.prepare(
        "INSERT INTO frame_index_frames (recording_id, t_ms, sample_ms, t_end_ms, changed_frac) VALUES (?, ?, ?, ?, 0.1)");
    auto frameText = db.prepare("INSERT INTO frame_index_text (rowid, text, recording_id, t_ms) VALUES (?, ?, ?, ?)");
    auto run = [](auto& stmt) {
      stmt.run();
      stmt.reset();
    };
    std::int64_t segmentId = 0, slideId = 0, screenId = 0;
    for (std::int64_t r = 1; r <= kRecordings; ++r) {
      recording.bindAll(r, "Meeting " + std::to_string(r), "/rec/" + std::to_string(r) + ".mov");
      run(recording);
      transcript.bindAll(r, r);
      run(transcript);
      for (int s = 0; s < kSegmentsPerRecording; ++s) {
        ++segmentId;
        const std::string text = sentence(rng, words, length(4, 40));
        segment.bindAll(segmentId, r, s * 10.0, s * 10.0 + 9, text, speakerName(static_cast<int>((r * 4 + s % 4) % kSpeakers)));
        run(segment);
        segmentText.bindAll(text, r, segmentId);
        run(segmentText);
      }
      for (int s = 1; s <= kSlidesPerRecording; ++s) {
        ++slideId;
        const std::string title = sentence(rng, words, length(1, 6)), text = sentence(rng, words, length(10, 80));
        slide.bindAll(slideId, r, s, s * 60000, title, text);
        run(slide);
        slideText.bindAll(slideId, title, text, r);
        run(slideText);
        slideAppearance.bindAll(slideId, r, s * 60000, s * 60000 + 30000);
        run(slideAppearance);
      }
      for (int s = 1; s <= kScreensPerRecording; ++s) {
        ++screenId;
        const std::string title = sentence(rng, words, length(1, 6)), text = sentence(rng, words, length(20, 120));
        screen.bindAll(screenId, r, s, s * 90000, title, text, s == 1);
        run(screen);
        screenText.bindAll(screenId, title, text, r);
        run(screenText);
        screenAppearance.bindAll(screenId, r, s * 90000, s * 90000 + 20000);
        run(screenAppearance);
      }
      frameState.bind(1, r);
      run(frameState);
      for (int f = 0; f < kFramesPerRecording; ++f) {
        const std::int64_t t = f * 5000;
        frame.bindAll(r, t, t, t + 5000);
        run(frame);
        frameText.bindAll(r * DatabaseManager::frameTextRowsPerRecording + t, sentence(rng, words, length(5, 50)), r, t);
        run(frameText);
      }
    }
    db.exec("COMMIT");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db.exec("PRAGMA journal_mode = DELETE");
  }
};

inline Library& library() {
  static Library instance;
  return instance;
}

}  // namespace murmory::bench
