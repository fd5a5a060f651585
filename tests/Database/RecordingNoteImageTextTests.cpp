#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "ContentStoreFixture.h"
#include "Database/RecordingNoteStore.h"
#include "Platform/TextRecognizer.h"

namespace murmory::db::storetests {
namespace {

using namespace std::chrono_literals;

// Reads a "picture" as its file's lines. Can hold every caller at a gate until released, which lets
// a test act while a recognition is under way.
class FakeRecognizer : public platform::TextRecognizer {
 public:
  std::vector<std::string> recognizeLines(const fs::path& file) override {
    {
      std::unique_lock<std::mutex> guard(mutex_);
      ++calls_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return open_; });
    }
    if (onCall) onCall(file);
    std::ifstream in(file);
    if (!in) throw platform::TextRecognitionError(platform::TextRecognitionErrorCode::unreadableImage, "missing");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = false;
  }
  void release() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool waitForCalls(int n) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, 10s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

  std::function<void(const fs::path&)> onCall;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool open_ = true;
};

class RecordingNoteImageTextTest : public ContentStoreTest {
 protected:
  void SetUp() override {
    ContentStoreTest::SetUp();
    recognizer = std::make_shared<FakeRecognizer>();
    db->setNoteImageTextRecognizer(recognizer);
  }
  void TearDown() override {
    recognizer->release();
    ContentStoreTest::TearDown();
  }

  // A note with pictures written straight into the recording's folder, their text still unread;
  // nothing starts a reading.
  std::int64_t plantNote(std::int64_t recordingId, const std::vector<std::optional<std::string>>& pictureTexts) {
    exec(fmt::format("INSERT INTO recording_notes (recording_id, timestamp, text, created_at, updated_at)"
                     " VALUES ({}, 1, 'note', 0, 0)",
                     recordingId));
    auto conn = inspect();
    auto idStmt = conn.prepare("SELECT max(id) FROM recording_notes");
    idStmt.step();
    const std::int64_t id = idStmt.columnInt64(0);
    const fs::path pictures = folder() / "db" / "NoteImages" / std::to_string(recordingId);
    fs::create_directories(pictures);
    int position = 0;
    for (const auto& text : pictureTexts) {
      const std::string name = RecordingNoteImageStorage::makePictureFileName();
      if (text) std::ofstream(pictures / name) << *text;
      conn.prepare("INSERT INTO recording_note_images (note_id, recording_id, position, file_name, pixel_width,"
                   " pixel_height, created_at) VALUES (?, ?, ?, ?, 1, 1, 0)")
          .bindAll(id, recordingId, position++, name)
          .run();
    }
    return id;
  }

  std::vector<std::optional<std::string>> texts(std::int64_t recordingId) {
    std::vector<std::optional<std::string>> result;
    for (const auto& note : db->recordingNotes(recordingId))
      for (const auto& image : note.images) result.push_back(image.ocrText);
    return result;
  }

  std::shared_ptr<FakeRecognizer> recognizer;
};

TEST_F(RecordingNoteImageTextTest, SavedPicturesAreReadOnceInTheBackground) {
  const auto rec = addRecording();
  const fs::path staged = RecordingNoteImageStorage::makeStagedFileURL();
  std::ofstream(staged) << "Alpha\nBeta\nGamma";
  db->saveRecordingNotes({{5, "see picture", {{staged, 10, 10}}, std::chrono::system_clock::now()}}, rec);
  const auto notes = db->recordingNotesWithImageText(rec);
  ASSERT_EQ(notes.size(), 1u);
  ASSERT_EQ(notes[0].images.size(), 1u);
  EXPECT_EQ(notes[0].images[0].ocrText, std::optional<std::string>("Alpha\nBeta\nGamma"));

  testing::LogCapture log;
  EXPECT_TRUE(db->recognizeNoteImageText(rec));
  EXPECT_EQ(db->recordingNotesWithImageText(rec), notes);
  EXPECT_EQ(recognizer->calls(), 1);
  EXPECT_FALSE(logged(log, "Note pictures read"));
}

TEST_F(RecordingNoteImageTextTest, UnreadablePictureIsDoneWithEmptyText) {
  const auto rec = addRecording();
  plantNote(rec, {std::nullopt, std::string("Readable")});
  testing::LogCapture log;
  EXPECT_TRUE(db->recognizeNoteImageText(rec));
  EXPECT_EQ(texts(rec), (std::vector<std::optional<std::string>>{std::string(), std::string("Readable")}));
  EXPECT_TRUE(logged(log, fmt::format("Note pictures read for recording {}: 2", rec)));
  EXPECT_TRUE(db->recognizeNoteImageText(rec));
  EXPECT_EQ(recognizer->calls(), 2);
}

TEST_F(RecordingNoteImageTextTest, PicturesStayUnreadWhileNoRecognizerIsAvailable) {
  class Unavailable : public platform::TextRecognizer {
   public:
    std::vector<std::string> recognizeLines(const fs::path&) override {
      ++calls;
      throw platform::TextRecognitionError(platform::TextRecognitionErrorCode::unavailable, "no language data");
    }
    int calls = 0;
  };
  const auto unavailable = std::make_shared<Unavailable>();
  db->setNoteImageTextRecognizer(unavailable);
  const auto rec = addRecording();
  plantNote(rec, {std::string("first"), std::string("second")});
  testing::LogCapture log;
  EXPECT_TRUE(db->recognizeNoteImageText(rec));
  EXPECT_EQ(unavailable->calls, 1);
  EXPECT_EQ(texts(rec), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_TRUE(logged(log, fmt::format("Note pictures not read for recording {}: TextRecognitionError code {}", rec,
                                      static_cast<int>(platform::TextRecognitionErrorCode::unavailable))));
  EXPECT_FALSE(logged(log, "Note pictures read for recording"));

  db->setNoteImageTextRecognizer(recognizer);
  EXPECT_TRUE(db->recognizeNoteImageText(rec));
  EXPECT_EQ(texts(rec), (std::vector<std::optional<std::string>>{std::string("first"), std::string("second")}));
}

TEST_F(RecordingNoteImageTextTest, PictureThatRanOutOfTimeIsReadAgainABoundedNumberOfTimes) {
  // The first picture always runs out of time; the second only on the first reading.
  class Slow : public platform::TextRecognizer {
   public:
    std::vector<std::string> recognizeLines(const fs::path& file) override {
      const int call = ++calls[file.filename().string()];
      std::ifstream in(file);
      std::string line;
      std::getline(in, line);
      if (line == "always slow" || call == 1)
        throw platform::TextRecognitionError(platform::TextRecognitionErrorCode::timedOut, "too long");
      return {line};
    }
    std::map<std::string, int> calls;
  };
  const auto slow = std::make_shared<Slow>();
  db->setNoteImageTextRecognizer(slow);
  const auto rec = addRecording();
  plantNote(rec, {std::string("always slow"), std::string("slow once")});

  EXPECT_TRUE(db->recognizeNoteImageText(rec));
  EXPECT_EQ(texts(rec), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_TRUE(db->recognizeNoteImageText(rec));
  EXPECT_EQ(texts(rec), (std::vector<std::optional<std::string>>{std::nullopt, std::string("slow once")}));
  for (int i = 2; i < DatabaseManager::noteImageTextMaxAttempts; ++i) EXPECT_TRUE(db->recognizeNoteImageText(rec));
  EXPECT_EQ(texts(rec), (std::vector<std::optional<std::string>>{std::string(), std::string("slow once")}));
  EXPECT_TRUE(db->recognizeNoteImageText(rec));
  int slowCalls = 0;
  for (const auto& [name, n] : slow->calls) slowCalls = std::max(slowCalls, n);
  EXPECT_EQ(slowCalls, DatabaseManager::noteImageTextMaxAttempts);
}

TEST_F(RecordingNoteImageTextTest, ConcurrentCallersShareOneReading) {
  const auto rec = addRecording();
  plantNote(rec, {std::string("Only one")});
  recognizer->close();
  auto first = std::async(std::launch::async, [&] { return db->recognizeNoteImageText(rec); });
  ASSERT_TRUE(recognizer->waitForCalls(1));
  auto second = std::async(std::launch::async, [&] { return db->recognizeNoteImageText(rec); });
  auto third = std::async(std::launch::async, [&] { return db->recordingNotesWithImageText(rec); });
  // Other work on the database goes on while a picture is being read.
  EXPECT_EQ(db->recordingNotes(rec).size(), 1u);
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  recognizer->release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(third.get()[0].images[0].ocrText, std::optional<std::string>("Only one"));
  EXPECT_EQ(recognizer->calls(), 1);
  EXPECT_EQ(db->noteImageTextTask(rec), std::nullopt);
  // The reading is over: a new request for the same recording finds nothing left to read.
  EXPECT_TRUE(db->recognizeNoteImageText(rec));
  EXPECT_EQ(recognizer->calls(), 1);
}

TEST_F(RecordingNoteImageTextTest, TextStoredMeanwhileIsKept) {
  const auto rec = addRecording();
  plantNote(rec, {std::string("Machine text")});
  recognizer->onCall = [&](const fs::path&) { exec("UPDATE recording_note_images SET ocr_text = 'Typed by hand'"); };
  db->recognizeNoteImageText(rec);
  EXPECT_EQ(texts(rec), (std::vector<std::optional<std::string>>{std::string("Typed by hand")}));
}

TEST_F(RecordingNoteImageTextTest, DeletingTheRecordingStopsTheReadingAfterThePictureAtHand) {
  const auto rec = addRecording();
  plantNote(rec, {std::string("one"), std::string("two"), std::string("three")});
  recognizer->close();
  testing::LogCapture log;
  auto reading = std::async(std::launch::async, [&] { return db->recognizeNoteImageText(rec); });
  ASSERT_TRUE(recognizer->waitForCalls(1));
  db->deleteRecording(rec);
  recognizer->release();
  EXPECT_TRUE(reading.get());
  EXPECT_EQ(recognizer->calls(), 1);
  EXPECT_FALSE(logged(log, "Note pictures read for recording"));
}

TEST_F(RecordingNoteImageTextTest, WaitingForPictureTextIsBounded) {
  const auto rec = addRecording();
  plantNote(rec, {std::string("slow")});
  recognizer->close();
  const auto start = std::chrono::steady_clock::now();
  const auto notes = db->recordingNotesWithImageText(rec, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].images[0].ocrText, std::nullopt);
  EXPECT_FALSE(db->recognizeNoteImageText(rec, 50ms));
  recognizer->release();
  EXPECT_TRUE(db->recognizeNoteImageText(rec));
  EXPECT_EQ(texts(rec), (std::vector<std::optional<std::string>>{std::string("slow")}));
}

TEST_F(RecordingNoteImageTextTest, ManagerClosesWhileAReadingWaits) {
  const auto rec = addRecording();
  plantNote(rec, {std::string("a"), std::string("b")});
  recognizer->close();
  EXPECT_FALSE(db->recognizeNoteImageText(rec, 0ms));
  ASSERT_TRUE(recognizer->waitForCalls(1));
  const auto reading = db->noteImageTextTask(rec);
  ASSERT_TRUE(reading);
  // The picture at hand is finished only once closing has cancelled the reading, however late
  // this thread gets to close the manager.
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!reading->isCancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    recognizer->release();
  });
  db.reset();  // waits for the reading, which stops before its next picture
  releaser.join();
  EXPECT_TRUE(reading->isCancelled());
  EXPECT_TRUE(reading->isFinished());
  EXPECT_EQ(recognizer->calls(), 1);
}

TEST_F(RecordingNoteImageTextTest, ClosedConnection) {
  db->closeForTesting();
  EXPECT_TRUE(db->recognizeNoteImageText(1));
  EXPECT_THROW(db->recordingNotesWithImageText(1), DatabaseError);
}

TEST_F(RecordingNoteImageTextTest, ReadsARealPictureWithTesseract) {
  platform::TextRecognizerConfiguration config;
  config.deadline = std::chrono::minutes(2);  // generous: the suite may run on a crowded machine
  db->setNoteImageTextRecognizer(platform::makeTesseractTextRecognizer(config));
  const auto rec = addRecording();
  const fs::path staged = RecordingNoteImageStorage::makeStagedFileURL();
  const std::string command = fmt::format(
      "ffmpeg -v error -y -f lavfi -i color=c=white:s=1200x200 -frames:v 1 -vf "
      "\"drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='Quarterly budget review':"
      "fontsize=72:fontcolor=black:x=40:y=60\" -f image2 -c:v png '{}'",
      staged.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  db->saveRecordingNotes({{1, "", {{staged, 1200, 200}}, std::chrono::system_clock::now()}}, rec);
  const auto notes = db->recordingNotesWithImageText(rec, std::chrono::minutes(3));
  ASSERT_EQ(notes[0].images.size(), 1u);
  EXPECT_EQ(notes[0].images[0].ocrText, std::optional<std::string>("Quarterly budget review"));
}

}  // namespace
}  // namespace murmory::db::storetests
