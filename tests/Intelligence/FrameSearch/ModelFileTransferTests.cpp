#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "Intelligence/FrameSearch/ModelFileTransfer.h"
#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "support/ScriptedHttpHost.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedHttpHost;
using Reply = ScriptedHttpHost::Reply;
constexpr auto answer = &ScriptedHttpHost::answer;
using Failure = ModelFileTransferFailure;

std::string content(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return text;
}

std::string digest(std::string_view bytes) { return platform::Sha256::hex(bytes); }

std::string fileText(const fs::path& path) { return platform::readFile(path); }

void writeText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

template <class T>
T await(asio::awaitable<T> operation) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
  context.run();
  return future.get();
}

class ModelFileTransferTest : public ::testing::Test {
 protected:
  // Runs one transfer of `expected` bytes resuming at `offset` (whose bytes are `file`'s first ones)
  // against one scripted reply.
  ModelFileTransfer::Completed runAgainst(Reply reply, std::int64_t expected, std::int64_t offset,
                                         std::vector<std::int64_t>* progress = nullptr) {
    ScriptedHttpHost host([reply](const auto&) { return reply; });
    return runOn(host, expected, offset, progress);
  }
  ModelFileTransfer::Completed runOn(ScriptedHttpHost& host, std::int64_t expected, std::int64_t offset,
                                     std::vector<std::int64_t>* progress = nullptr) {
    transfer = ModelFileTransfer::create(staging, expected, offset, [progress](std::int64_t n) {
      if (progress) progress->push_back(n);
    });
    platform::HttpRequest request;
    request.url = host.url("model.gguf");
    return await(transfer->run(client, request));
  }
  template <class Check>
  void expectFailure(Reply reply, std::int64_t expected, std::int64_t offset, Check check) {
    try {
      runAgainst(std::move(reply), expected, offset);
      ADD_FAILURE() << "the transfer completed";
    } catch (const Failure& failure) {
      check(failure);
    }
  }

  testing::TempFolder folder;
  fs::path staging = folder / "model.gguf.part";
  platform::HttpClient client;
  std::shared_ptr<ModelFileTransfer> transfer;
};

TEST_F(ModelFileTransferTest, ResumesWithTheRemainderAndDigestsTheWholeFile) {
  const std::string whole = content(5000);
  writeText(staging, whole.substr(0, 1000));
  Reply reply = answer(206, {{"Content-Range", "bytes 1000-4999/5000"}, {"ETag", "\"abc\""}}, whole.substr(1000));
  std::vector<std::int64_t> progress;
  const auto completed = runAgainst(reply, 5000, 1000, &progress);
  EXPECT_EQ(completed, (ModelFileTransfer::Completed{5000, digest(whole)}));
  EXPECT_EQ(fileText(staging), whole);
  EXPECT_EQ(transfer->etag(), "\"abc\"");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 5000);
}

TEST_F(ModelFileTransferTest, RefusesA206ThatDoesNotContinueTheFile) {
  const std::string whole = content(5000);
  const char* ranges[] = {"bytes 1000-4998/5000", "bytes 999-4999/5000", "bytes 1000-4999/5001", "bytes */5000",
                          "bytes 1000-4999/*", "items 1000-4999/5000", ""};
  for (const char* range : ranges) {
    writeText(staging, whole.substr(0, 1000));
    Reply reply = answer(206, {{"Content-Range", range}}, whole.substr(1000));
    expectFailure(reply, 5000, 1000, [&](const Failure& f) {
      EXPECT_EQ(f.code(), Failure::Code::unusableResume) << range;
      EXPECT_EQ(f.status(), 206);
    });
  }
  // Not resuming, or an encoded body, never continues a file.
  expectFailure(answer(206, {{"Content-Range", "bytes 0-4999/5000"}}, whole), 5000, 0,
                [](const Failure& f) { EXPECT_EQ(f.code(), Failure::Code::unusableResume); });
  writeText(staging, whole.substr(0, 1000));
  expectFailure(answer(206, {{"Content-Range", "bytes 1000-4999/5000"}, {"Content-Encoding", "gzip"}}, whole.substr(1000)),
                5000, 1000, [](const Failure& f) { EXPECT_EQ(f.code(), Failure::Code::unusableResume); });
}

TEST_F(ModelFileTransferTest, StatusesOtherThan200And206Fail) {
  writeText(staging, "x");
  expectFailure(answer(416, {}, ""), 10, 1, [](const Failure& f) {
    EXPECT_EQ(f.code(), Failure::Code::unusableResume);
    EXPECT_EQ(f.status(), 416);
  });
  for (int status : {404, 500, 302}) {
    expectFailure(answer(status, {}, "oops"), 10, 0, [&](const Failure& f) {
      EXPECT_EQ(f.code(), Failure::Code::status);
      EXPECT_EQ(f.status(), status);
    });
  }
}

TEST_F(ModelFileTransferTest, A200ToAResumeStartsTheFileOver) {
  const std::string whole = content(3000);
  writeText(staging, "stale prefix that is not the file");
  Reply reply = answer(200, {}, whole);
  reply.declareLength = false;
  const auto completed = runAgainst(reply, 3000, 20);
  EXPECT_EQ(completed, (ModelFileTransfer::Completed{3000, digest(whole)}));
  EXPECT_EQ(fileText(staging), whole);
}

TEST_F(ModelFileTransferTest, A200OfTheWrongDeclaredLengthFails) {
  expectFailure(answer(200, {}, content(2999)), 3000, 0,
                [](const Failure& f) { EXPECT_EQ(f.code(), Failure::Code::wrongLength); });
  writeText(staging, "abc");
  expectFailure(answer(200, {}, content(2999)), 3000, 3, [](const Failure& f) {
    EXPECT_EQ(f.code(), Failure::Code::status);
    EXPECT_EQ(f.status(), 200);
  });
  // An encoded body's length says nothing of the file's: it is not tested.
  const auto completed = runAgainst(answer(200, {{"Content-Encoding", " Identity "}}, content(3000)), 3000, 0);
  EXPECT_EQ(completed.size, 3000);
  EXPECT_EQ(runAgainst(answer(200, {{"Content-Encoding", "gzip"}}, content(100)), 3000, 0).size, 100);
}

TEST_F(ModelFileTransferTest, ABodyPastTheExpectedSizeStopsBeforeTheExtraByte) {
  Reply reply = answer(200, {}, content(4001));
  reply.declareLength = false;
  expectFailure(reply, 4000, 0, [](const Failure& f) { EXPECT_EQ(f.code(), Failure::Code::wrongLength); });
  EXPECT_LE(fs::file_size(staging), 4000u);
}

TEST_F(ModelFileTransferTest, AShortBodyCompletesWithItsSize) {
  Reply reply = answer(200, {}, content(1234));
  reply.declareLength = false;
  EXPECT_EQ(runAgainst(reply, 4000, 0).size, 1234);
}

TEST_F(ModelFileTransferTest, CreationCutsALongerFileBackToTheOffsetAndRefusesLinksAndFolders) {
  writeText(staging, content(900));
  ModelFileTransfer::create(staging, 1000, 300, nullptr);
  EXPECT_EQ(fs::file_size(staging), 300u);

  // A link planted at the staging path: its target is neither cut nor written.
  const fs::path victim = folder / "victim.txt";
  writeText(victim, "the user's words");
  const fs::path linked = folder / "linked.part";
  fs::create_symlink(victim, linked);
  EXPECT_THROW(ModelFileTransfer::create(linked, 1000, 0, nullptr), std::system_error);
  EXPECT_EQ(fileText(victim), "the user's words");
  fs::create_directory(folder / "folder.part");
  EXPECT_THROW(ModelFileTransfer::create(folder / "folder.part", 1000, 0, nullptr), std::system_error);
  ASSERT_EQ(::mkfifo((folder / "fifo.part").c_str(), 0600), 0);
  EXPECT_THROW(ModelFileTransfer::create(folder / "fifo.part", 1000, 0, nullptr), std::system_error);
}

TEST_F(ModelFileTransferTest, CancelBeforeRunSendsNothing) {
  ScriptedHttpHost host([](const auto&) { return answer(200, {}, "x"); });
  transfer = ModelFileTransfer::create(staging, 1, 0, nullptr);
  transfer->cancel();
  platform::HttpRequest request;
  request.url = host.url("model.gguf");
  EXPECT_THROW(await(transfer->run(client, request)), platform::ConcurrencyError);
  EXPECT_EQ(host.requestCount(), 0u);
}

TEST_F(ModelFileTransferTest, CancelInTransferEndsTheRunAndKeepsWhatArrived) {
  std::promise<void> paused;
  std::promise<void> release;
  auto released = release.get_future().share();
  Reply reply = answer(200, {}, content(1 << 20));
  reply.pauseAfter = 100000;
  reply.atPause = [&paused, released] {
    paused.set_value();
    released.wait_for(std::chrono::seconds(20));
  };
  ScriptedHttpHost host([&](const auto&) { return reply; });
  transfer = ModelFileTransfer::create(staging, 1 << 20, 0, nullptr);
  platform::HttpRequest request;
  request.url = host.url("model.gguf");
  auto running = std::async(std::launch::async, [&] { return await(transfer->run(client, request)); });
  paused.get_future().wait();
  transfer->cancel();
  try {
    running.get();
    ADD_FAILURE() << "the transfer completed";
  } catch (const platform::UrlError& error) {
    EXPECT_EQ(error.code(), platform::UrlErrorCode::cancelled);
  }
  release.set_value();
  EXPECT_LE(fs::file_size(staging), 100000u);
}

TEST_F(ModelFileTransferTest, ACancelWhileTheRequestIsPendingEndsIt) {
  std::promise<void> asked;
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptedHttpHost host([&](const auto&) {
    asked.set_value();
    released.wait_for(std::chrono::seconds(20));
    return answer(200, {}, "late");
  });
  transfer = ModelFileTransfer::create(staging, 4, 0, nullptr);
  platform::HttpRequest request;
  request.url = host.url("model.gguf");
  auto running = std::async(std::launch::async, [&] { return await(transfer->run(client, request)); });
  asked.get_future().wait();
  transfer->cancel();
  EXPECT_THROW(running.get(), platform::UrlError);
  release.set_value();
}

TEST_F(ModelFileTransferTest, AFullDiskIsAStorageFailureCarryingItsErrno) {
  ScriptedHttpHost host([](const auto&) { return answer(200, {}, content(5000)); });
  std::int64_t written = 0;
  auto writer = [&written](int fd, const void* data, std::size_t size) -> ssize_t {
    if (written + static_cast<std::int64_t>(size) > 2000) {
      errno = ENOSPC;
      return -1;
    }
    written += static_cast<std::int64_t>(size);
    return ::write(fd, data, size);
  };
  transfer = ModelFileTransfer::create(staging, 5000, 0, nullptr, writer);
  platform::HttpRequest request;
  request.url = host.url("model.gguf");
  try {
    await(transfer->run(client, request));
    ADD_FAILURE() << "the transfer completed";
  } catch (const Failure& failure) {
    ASSERT_EQ(failure.code(), Failure::Code::storage);
    try {
      std::rethrow_exception(failure.storageError());
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), ENOSPC);
    }
  }
}

TEST_F(ModelFileTransferTest, KeepsOnlyWellFormedETags) {
  Reply reply = answer(200, {{"ETag", "\"a\x01z\""}}, "abc");
  runAgainst(reply, 3, 0);
  EXPECT_EQ(transfer->etag(), std::nullopt);
  struct Case {
    std::string tag;
    bool wellFormed;
  };
  const Case cases[] = {
      {"\"abc\"", true},           {"W/\"abc\"", true},        {"\"\"", true},
      {"abc", false},              {"\"a\"b\"", false},        {"\"a\x01\"", false},
      {"\"a b\"", false},          {"w/\"abc\"", false},       {"\"" + std::string(254, 'x') + "\"", true},
      {"\"" + std::string(255, 'x') + "\"", false},            {"\"\xC3\xA9\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelFileTransfer::isWellFormedETag(c.tag), c.wellFormed) << c.tag;
}

TEST_F(ModelFileTransferTest, ParsesContentRanges) {
  using Range = ModelFileTransfer::ContentRange;
  struct Case {
    std::optional<std::string> header;
    std::optional<Range> range;
  };
  const Case cases[] = {
      {"bytes 100-999/1000", Range{100, 999, 1000}}, {"  BYTES 0-0/1  ", Range{0, 0, 1}},
      {std::nullopt, std::nullopt},                  {"bytes */1000", std::nullopt},
      {"bytes 1-2/*", std::nullopt},                 {"bytes 1-2", std::nullopt},
      {"bytes 1-2/", std::nullopt},                  {"bytes -2/10", std::nullopt},
      {"bytes  1-2/10", std::nullopt},               {"bytes 1-2/10x", std::nullopt},
      {"bytes 99999999999999999999-1/2", std::nullopt},
  };
  for (const auto& c : cases) {
    platform::HttpHead head;
    if (c.header) head.headers.push_back({"Content-Range", *c.header});
    EXPECT_EQ(ModelFileTransfer::contentRange(head), c.range) << c.header.value_or("(none)");
  }
}

}  // namespace
}  // namespace murmory::ai
