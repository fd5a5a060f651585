#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <regex>

#include "ContentStoreFixture.h"
#include "Database/RecordingNoteStore.h"
#include "Platform/TextRecognizer.h"

namespace murmory::db::storetests {
namespace {

// Reads nothing; note pictures keep their text pending unless a test reads them itself.
class SilentRecognizer : public platform::TextRecognizer {
 public:
  std::vector<std::string> recognizeLines(const std::filesystem::path&) override { return {}; }
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecordingNoteStoreTest : public ContentStoreTest {
 protected:
  void SetUp() override {
    ContentStoreTest::SetUp();
    db->setNoteImageTextRecognizer(std::make_shared<SilentRecognizer>());
  }

  // A staged picture whose content names it, so a test can tell where each one went.
  NewRecordingNoteImage stage(const std::string& content, int width = 640, int height = 480) {
    const fs::path path = RecordingNoteImageStorage::makeStagedFileURL();
    std::ofstream(path, std::ios::binary) << content;
    return {path, width, height};
  }

  NewRecordingNote note(double timestamp, std::string text, std::vector<NewRecordingNoteImage> images = {}) {
    return {timestamp, std::move(text), std::move(images), platform::dateFromSecondsSince1970(1'700'000'000.0)};
  }

  fs::path pictureFolder(std::int64_t recordingId) const {
    return folder() / "db" / "NoteImages" / std::to_string(recordingId);
  }
  fs::path staging() const { return folder() / "root" / "NoteImages" / "Staging"; }
};

TEST_F(RecordingNoteStoreTest, SaveMovesPicturesIntoTheRecordingFolder) {
  const auto rec = addRecording();
  const auto a = stage("picture A", 800, 600);
  const auto b = stage("picture B", 10, 20);
  db->saveRecordingNotes({note(12.5, "Budget is **final**", {a, b}), note(3, "")}, rec);

  const auto notes = db->recordingNotes(rec);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].timestamp, 3);
  EXPECT_TRUE(notes[0].isMarker());
  EXPECT_EQ(notes[1].text, "Budget is **final**");
  EXPECT_EQ(notes[1].createdAt, platform::dateFromSecondsSince1970(1'700'000'000.0));
  ASSERT_EQ(notes[1].images.size(), 2u);
  const std::regex uuidPng("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.png");
  for (const auto& image : notes[1].images) {
    EXPECT_EQ(image.fileURL.parent_path(), pictureFolder(rec));
    EXPECT_TRUE(std::regex_match(image.fileURL.filename().string(), uuidPng)) << image.fileURL;
    EXPECT_EQ(image.noteId, notes[1].id);
  }
  EXPECT_EQ(readAll(notes[1].images[0].fileURL), "picture A");
  EXPECT_EQ(readAll(notes[1].images[1].fileURL), "picture B");
  EXPECT_EQ(notes[1].images[0].pixelWidth, 800);
  EXPECT_EQ(notes[1].images[1].pixelHeight, 20);
  EXPECT_FALSE(fs::exists(a.stagedFileURL));
  EXPECT_FALSE(fs::exists(b.stagedFileURL));
}

TEST_F(RecordingNoteStoreTest, AtMostFourPicturesPerNote) {
  const auto rec = addRecording();
  std::vector<NewRecordingNoteImage> images;
  for (int i = 0; i < 6; ++i) images.push_back(stage("p" + std::to_string(i)));
  db->saveRecordingNotes({note(1, "six", images)}, rec);
  const auto notes = db->recordingNotes(rec);
  ASSERT_EQ(notes[0].images.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(readAll(notes[0].images[i].fileURL), "p" + std::to_string(i));
  for (const auto& image : images) EXPECT_FALSE(fs::exists(image.stagedFileURL));
}

TEST_F(RecordingNoteStoreTest, MissingOrForeignStagedFilesAreSkippedWithoutGaps) {
  const auto rec = addRecording();
  testing::LogCapture log;
  const auto a = stage("a");
  auto missing = stage("gone");
  fs::remove(missing.stagedFileURL);
  const auto c = stage("c");
  // A file outside the staging folder, a link inside it and a folder inside it are never taken.
  const fs::path outside = folder() / "outside.png";
  std::ofstream(outside) << "outside";
  const fs::path link = staging() / "link.png";
  fs::create_symlink(outside, link);
  const fs::path sub = staging() / "sub.png";
  fs::create_directory(sub);
  const auto d = stage("d");
  db->saveRecordingNotes({note(1, "n", {a, missing, c, {outside, 1, 1}}), note(2, "m", {{link, 1, 1}, {sub, 1, 1}, d})},
                         rec);
  const auto notes = db->recordingNotes(rec);
  ASSERT_EQ(notes.size(), 2u);
  ASSERT_EQ(notes[0].images.size(), 2u);
  EXPECT_EQ(readAll(notes[0].images[0].fileURL), "a");
  EXPECT_EQ(readAll(notes[0].images[1].fileURL), "c");
  ASSERT_EQ(notes[1].images.size(), 1u);
  EXPECT_EQ(readAll(notes[1].images[0].fileURL), "d");
  EXPECT_EQ(readAll(outside), "outside");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(logged(log, fmt::format("Note pictures skipped for recording {}: 4 staged files missing or unmovable", rec)));

  auto conn = inspect();
  auto stmt = conn.prepare("SELECT position FROM recording_note_images ORDER BY id");
  std::vector<std::int64_t> positions;
  while (stmt.step()) positions.push_back(stmt.columnInt64(0));
  EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 1, 0}));
}

TEST_F(RecordingNoteStoreTest, GoneRecordingDiscardsOnlyStagedPictures) {
  testing::LogCapture log;
  std::vector<NewRecordingNoteImage> images;
  for (int i = 0; i < 5; ++i) images.push_back(stage("p"));
  const fs::path outside = folder() / "keep.png";
  std::ofstream(outside) << "keep";
  images.push_back({outside, 1, 1});
  db->saveRecordingNotes({note(1, "n", images)}, 31337);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(images[i].stagedFileURL));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(db->recordingNotes(31337).empty());
  EXPECT_TRUE(logged(log, "Notes not saved: recording 31337 is gone"));
}

TEST_F(RecordingNoteStoreTest, FailedSavePutsMovedPicturesBackInStaging) {
  const auto rec = addRecording();
  exec("CREATE TRIGGER fail_second BEFORE INSERT ON recording_note_images WHEN NEW.position = 1 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto a = stage("first");
  const auto b = stage("second");
  EXPECT_ANY_THROW(db->saveRecordingNotes({note(1, "n", {a, b})}, rec));
  EXPECT_EQ(readAll(a.stagedFileURL), "first");
  EXPECT_EQ(readAll(b.stagedFileURL), "second");
  EXPECT_TRUE(db->recordingNotes(rec).empty());
  EXPECT_TRUE(fs::is_empty(pictureFolder(rec)));

  // The same notes save cleanly once the obstacle is gone.
  exec("DROP TRIGGER fail_second");
  db->saveRecordingNotes({note(1, "n", {a, b})}, rec);
  EXPECT_EQ(db->recordingNotes(rec)[0].images.size(), 2u);
}

TEST_F(RecordingNoteStoreTest, FailedSaveKeepsEvenPicturesBeyondTheLimit) {
  const auto rec = addRecording();
  exec("CREATE TRIGGER fail_note BEFORE INSERT ON recording_notes WHEN NEW.text = 'fail' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<NewRecordingNoteImage> images;
  for (int i = 0; i < 5; ++i) images.push_back(stage("p" + std::to_string(i)));
  EXPECT_ANY_THROW(db->saveRecordingNotes({note(1, "five", images), note(2, "fail")}, rec));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(readAll(images[i].stagedFileURL), "p" + std::to_string(i));
  EXPECT_TRUE(db->recordingNotes(rec).empty());
}

TEST_F(RecordingNoteStoreTest, PicturesMoveAcrossFileSystems) {
  // Staging on tmpfs, the database on the disk: moves fall back to copying, both ways.
  const fs::path shm = fs::path("/dev/shm") / folder().filename();
  std::error_code ec;
  fs::create_directories(shm, ec);
  if (ec) GTEST_SKIP() << "no /dev/shm here";
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{shm};
  RecordingNoteImageStorage::setRootOverride(shm);
  const auto rec = addRecording();

  exec("CREATE TRIGGER fail_second BEFORE INSERT ON recording_note_images WHEN NEW.position = 1 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto a = stage("across A");
  const auto b = stage("across B");
  EXPECT_ANY_THROW(db->saveRecordingNotes({note(1, "n", {a, b})}, rec));
  EXPECT_EQ(readAll(a.stagedFileURL), "across A");
  EXPECT_EQ(readAll(b.stagedFileURL), "across B");

  exec("DROP TRIGGER fail_second");
  db->saveRecordingNotes({note(1, "n", {a, b})}, rec);
  const auto notes = db->recordingNotes(rec);
  ASSERT_EQ(notes[0].images.size(), 2u);
  EXPECT_EQ(readAll(notes[0].images[0].fileURL), "across A");
  EXPECT_EQ(readAll(notes[0].images[1].fileURL), "across B");
  EXPECT_FALSE(fs::exists(a.stagedFileURL));
  EXPECT_FALSE(fs::exists(b.stagedFileURL));
}

TEST_F(RecordingNoteStoreTest, UncreatableFolderFailsTheSaveAndKeepsThePicture) {
  const auto rec = addRecording();
  fs::create_directories(pictureFolder(rec).parent_path());
  std::ofstream(pictureFolder(rec)) << "a file where the folder should be";
  const auto a = stage("kept");
  EXPECT_ANY_THROW(db->saveRecordingNotes({note(1, "n", {a})}, rec));
  EXPECT_EQ(readAll(a.stagedFileURL), "kept");
  EXPECT_TRUE(db->recordingNotes(rec).empty());
}

TEST_F(RecordingNoteStoreTest, TimestampsOrderAndRepeatedSaves) {
  const auto rec = addRecording();
  db->saveRecordingNotes({}, rec);
  db->saveRecordingNotes({note(-4, "negative"), note(std::nan(""), "nan"), note(INFINITY, "inf"), note(7, "seven")}, rec);
  db->saveRecordingNotes({note(7, "seven")}, rec);
  const auto notes = db->recordingNotes(rec);
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes[0].text, "negative");
  EXPECT_EQ(notes[0].timestamp, 0);
  EXPECT_EQ(notes[1].text, "nan");
  EXPECT_EQ(notes[2].text, "inf");
  EXPECT_EQ(notes[3].text, "seven");
  EXPECT_EQ(notes[4].text, "seven");
  EXPECT_LT(notes[3].id, notes[4].id);
  EXPECT_TRUE(db->recordingNotes(rec + 100).empty());
}

TEST_F(RecordingNoteStoreTest, MarkerAndTextDerivations) {
  RecordingNoteRow row;
  row.text = " \n\t ";
  EXPECT_TRUE(row.hasNoText());
  EXPECT_TRUE(row.isMarker());
  row.images.push_back({});
  EXPECT_TRUE(row.hasNoText());
  EXPECT_FALSE(row.isMarker());
  const auto edited = row.withText("Now with text");
  EXPECT_FALSE(edited.hasNoText());
  EXPECT_EQ(edited.images, row.images);
  EXPECT_EQ(edited.id, row.id);
}

TEST_F(RecordingNoteStoreTest, UpdateAndDeleteOneNote) {
  const auto rec = addRecording();
  const auto a = stage("a");
  db->saveRecordingNotes({note(1, "first", {a}), note(2, "second")}, rec);
  auto notes = db->recordingNotes(rec);
  db->updateRecordingNote(notes[1].id, "edited");
  db->updateRecordingNote(987654, "nobody");
  EXPECT_EQ(db->recordingNotes(rec)[1].text, "edited");

  const fs::path picture = notes[0].images[0].fileURL;
  ASSERT_TRUE(fs::exists(picture));
  db->deleteRecordingNote(notes[0].id);
  EXPECT_FALSE(fs::exists(picture));
  notes = db->recordingNotes(rec);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "edited");
}

TEST_F(RecordingNoteStoreTest, RowsNamingOtherFilesAreNeverFollowed) {
  const auto rec = addRecording();
  db->saveRecordingNotes({note(1, "n")}, rec);
  const auto noteId = db->recordingNotes(rec)[0].id;
  const fs::path victim = folder() / "db" / "victim.txt";
  std::ofstream(victim) << "precious";
  for (const std::string name : {"../victim.txt", "../../db/victim.txt", ".hidden.png", "a/b.png", "victim.txt"}) {
    exec(fmt::format("INSERT INTO recording_note_images (note_id, recording_id, position, file_name, pixel_width,"
                     " pixel_height, created_at) VALUES ({}, {}, 0, '{}', 1, 1, 0)",
                     noteId, rec, name));
  }
  EXPECT_TRUE(db->recordingNotes(rec)[0].images.empty());
  db->deleteRecordingNote(noteId);
  EXPECT_EQ(readAll(victim), "precious");
}

TEST_F(RecordingNoteStoreTest, PictureRowsWithoutIntegerKeysAreSkipped) {
  const auto rec = addRecording();
  db->saveRecordingNotes({note(1, "n")}, rec);
  const auto noteId = db->recordingNotes(rec)[0].id;
  struct Case {
    std::string noteId;
    std::string width;
    std::string height;
    std::optional<std::pair<int, int>> size;  // none: the row is skipped
  };
  const std::vector<Case> cases = {
      {std::to_string(noteId), "640", "480", std::pair{640, 480}},
      {std::to_string(noteId), "640.7", "'tall'", std::pair{0, 0}},
      {std::to_string(noteId) + ".5", "1", "1", std::nullopt},  // would read as this note if truncated
      {"'note'", "1", "1", std::nullopt},
      {"x'01'", "1", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM recording_note_images");
    exec(fmt::format("INSERT INTO recording_note_images (note_id, recording_id, position, file_name, pixel_width,"
                     " pixel_height, created_at) VALUES ({}, {}, 0, '{}', {}, {}, 0)",
                     c.noteId, rec, RecordingNoteImageStorage::makePictureFileName(), c.width, c.height));
    const auto images = db->recordingNotes(rec)[0].images;
    if (!c.size) {
      EXPECT_TRUE(images.empty()) << c.noteId;
      continue;
    }
    ASSERT_EQ(images.size(), 1u) << c.noteId;
    EXPECT_EQ(std::pair(images[0].pixelWidth, images[0].pixelHeight), *c.size) << c.width << " " << c.height;
  }
}

TEST_F(RecordingNoteStoreTest, DeletingTheRecordingRemovesItsPictureFolder) {
  const auto rec = addRecording();
  db->saveRecordingNotes({note(1, "n", {stage("a")})}, rec);
  ASSERT_TRUE(fs::exists(pictureFolder(rec)));
  db->deleteRecording(rec);
  EXPECT_FALSE(fs::exists(pictureFolder(rec)));
  EXPECT_TRUE(db->recordingNotes(rec).empty());
}

TEST_F(RecordingNoteStoreTest, ClosedConnectionTouchesNoFile) {
  const auto a = stage("a");
  db->closeForTesting();
  EXPECT_THROW(db->saveRecordingNotes({note(1, "n", {a})}, 1), DatabaseError);
  EXPECT_TRUE(fs::exists(a.stagedFileURL));
  EXPECT_THROW(db->recordingNotes(1), DatabaseError);
  EXPECT_THROW(db->updateRecordingNote(1, "x"), DatabaseError);
  EXPECT_THROW(db->deleteRecordingNote(1), DatabaseError);
}

}  // namespace
}  // namespace murmory::db::storetests
