#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "Intelligence/FrameSearch/FrameSearchModelCatalog.h"
#include "Intelligence/FrameSearch/FrameSearchModelDownloadError.h"
#include "Intelligence/FrameSearch/ModelFileTransfer.h"
#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Platform/Runtime/HttpClient.h"

namespace murmory::ai {
namespace {

using Kind = FrameSearchModelFailureKind::Kind;
using DownloadError = FrameSearchModelDownloadError;

const std::string kDigest(64, 'a');

FrameSearchModelCatalog catalogOf(std::vector<std::int64_t> sizes) {
  FrameSearchModelCatalog catalog{"v1", {"https://models.example/v1/"}, {}, 768, "org/model", "abc"};
  for (std::size_t i = 0; i < sizes.size(); ++i) catalog.files.push_back({"file" + std::to_string(i), sizes[i], kDigest});
  return catalog;
}

TEST(FrameSearchModelCatalogTest, CurrentIsThePinnedPairFromTheHubAtItsCommit) {
  const auto catalog = FrameSearchModelCatalog::current();
  EXPECT_EQ(catalog.version, "light8-v1");
  EXPECT_EQ(catalog.dimension, 768);
  ASSERT_EQ(catalog.files.size(), 2u);
  EXPECT_EQ(catalog.files[0], (FrameSearchModelCatalog::File{"embeddinggemma-2-Q8_0.gguf", 309855456,
                                                             "2188ac1deca4b77dffefd603c2776a9d76d9d74ec01841392982ebb840b09135"}));
  EXPECT_EQ(catalog.files[1], (FrameSearchModelCatalog::File{"mmproj-embeddinggemma-2-Q8_0.gguf", 554821024,
                                                             "c4a8a52691ecef40618438928bdf9e68379b854e24166f292592353db0aab64f"}));
  EXPECT_EQ(catalog.baseURLs, (std::vector<std::string>{
                                  "https://huggingface.co/ggml-org/embeddinggemma-2-GGUF/resolve/"
                                  "bfcd298762cc34d0357ece5ebdd31791a3a374d8/"}));
  EXPECT_EQ(catalog.sizeString(), "865 MB");
  EXPECT_EQ(catalog.embeddingModelID(70), "eg2-mlx:light8-v1:t70");
  EXPECT_EQ(catalog.embeddingModelID(256), "eg2-mlx:light8-v1:t256");
}

TEST(FrameSearchModelCatalogTest, AModelHostComesFirstAndAnUnfetchableOneLeavesNoFiles) {
  platform::ServiceEndpoints endpoints;
  endpoints.modelHost = "https://mirror.example/models";
  const auto mirrored = FrameSearchModelCatalog::current(endpoints);
  ASSERT_EQ(mirrored.baseURLs.size(), 2u);
  EXPECT_EQ(mirrored.baseURLs[0], "https://mirror.example/models/embeddinggemma-2/light8-v1/");
  EXPECT_EQ(mirrored.files.size(), 2u);
  for (const char* host : {"http://mirror.example", "ftp://127.0.0.1", "not a url"}) {
    endpoints.modelHost = host;
    EXPECT_TRUE(FrameSearchModelCatalog::current(endpoints).files.empty()) << host;
  }
  endpoints.modelHost = "http://127.0.0.1:8080/";
  EXPECT_EQ(FrameSearchModelCatalog::current(endpoints).files.size(), 2u);
}

TEST(FrameSearchModelCatalogTest, SizeTextIsDecimalAndRoundsByItsFormat) {
  struct Case {
    std::vector<std::int64_t> sizes;
    std::string text;
  };
  const Case cases[] = {{{}, "0 MB"},
                        {{1'000'000'000}, "1.0 GB"},
                        {{999'400'000}, "999 MB"},
                        {{999'600'000}, "1000 MB"},
                        {{2'000'000'000, 460'000'000}, "2.5 GB"}};
  for (const auto& c : cases) {
    const auto catalog = catalogOf(c.sizes);
    EXPECT_EQ(catalog.sizeString(), c.text);
  }
  EXPECT_EQ(catalogOf({}).totalBytes(), 0);
}

TEST(FrameSearchModelCatalogTest, EqualityIsFieldByFieldInOrder) {
  auto a = catalogOf({1, 2});
  auto reordered = a;
  std::swap(reordered.files[0], reordered.files[1]);
  auto redigested = a;
  redigested.files[1].sha256 = std::string(64, 'b');
  EXPECT_EQ(a, catalogOf({1, 2}));
  EXPECT_NE(a, reordered);
  EXPECT_NE(a, redigested);
}

TEST(FrameSearchModelCatalogTest, ACatalogWithAnUnusableEntryHasNoFiles) {
  auto withFile = [](std::string path, std::int64_t size, std::string digest) {
    auto catalog = catalogOf({});
    catalog.files.push_back({"good.gguf", 10, kDigest});
    catalog.files.push_back({std::move(path), size, std::move(digest)});
    return catalog.validated();
  };
  EXPECT_EQ(withFile("other.gguf", 10, kDigest).files.size(), 2u);
  struct Case {
    std::string path;
    std::int64_t size;
    std::string digest;
  };
  const Case cases[] = {{"../escape", 10, kDigest},         {".hidden", 10, kDigest},
                        {"sub/file", 10, kDigest},          {"good.gguf", 10, kDigest},
                        {"other.gguf", -1, kDigest},        {"other.gguf", 10, ""},
                        {"other.gguf", 10, std::string(64, 'A')}, {"other.gguf", INT64_MAX, kDigest},
                        {"", 10, kDigest}};
  for (const auto& c : cases) EXPECT_TRUE(withFile(c.path, c.size, c.digest).files.empty()) << c.path << " " << c.size;
  auto http = catalogOf({1});
  http.baseURLs.push_back("http://example.com/");
  EXPECT_TRUE(http.validated().files.empty());
}

TEST(FrameSearchModelCatalogTest, ReadsACatalogFromJSON) {
  const auto catalog = FrameSearchModelCatalog::fromJSON(
      R"({"version":"tiny-v1","baseURLs":["http://127.0.0.1:9/m"],"dimension":16,
          "files":[{"path":"a.gguf","size":5,"sha256":")" + kDigest + R"("}]})");
  EXPECT_EQ(catalog.version, "tiny-v1");
  EXPECT_EQ(catalog.baseURLs, std::vector<std::string>{"http://127.0.0.1:9/m/"});
  EXPECT_EQ(catalog.dimension, 16);
  EXPECT_EQ(catalog.files, (std::vector<FrameSearchModelCatalog::File>{{"a.gguf", 5, kDigest}}));
  for (const char* text : {"", "[]", R"({"version":"v","baseURLs":[],"files":[{"path":"a","size":5}]})",
                           R"({"baseURLs":[],"files":[{"path":"a","size":5,"sha256":"x"}]})"}) {
    EXPECT_TRUE(FrameSearchModelCatalog::fromJSON(text).files.empty()) << text;
  }
}

// MARK: Errors

TEST(FrameSearchModelDownloadErrorTest, TextsAndLogCodes) {
  struct Case {
    DownloadError error;
    std::string text;
    std::string logCode;
  };
  const Case cases[] = {
      {DownloadError::insufficientSpace(864'676'480 + 200'000'000, 5), "Visual search needs about 1.1 GB of free space. Free up some space and try again.", "insufficientSpace"},
      {DownloadError::insufficientSpace(514'000'000 + 200'000'000, 5), "Visual search needs about 714 MB of free space. Free up some space and try again.", "insufficientSpace"},
      {DownloadError::insufficientSpace(1'260'000'000, 0), "Visual search needs about 1.3 GB of free space. Free up some space and try again.", "insufficientSpace"},
      {DownloadError::server(404, "a.gguf"), "The download server answered 404 Not Found: it does not have the model's files.", "server 404"},
      {DownloadError::server(500, "a.gguf"), "The download server answered 500 Internal Server Error: the fault is on its side. Try again later.", "server 500"},
      {DownloadError::server(429, "a.gguf"), "The download server answered 429 Too Many Requests: it refused the download.", "server 429"},
      {DownloadError::server(0, "a.gguf"), "The download server didn't respond. Try again later.", "server 0"},
      // A resume answered with the wrong part, twice: once told as a refusal.
      {DownloadError::server(206, "a.gguf"), "The download server answered 206 with another part of the file than the one asked for. Try again later.", "server 206"},
      {DownloadError::checksumMismatch("a.gguf"), "The download was damaged. Try again.", "checksumMismatch"},
      {DownloadError::sizeMismatch("a.gguf"), "The download was damaged. Try again.", "sizeMismatch"},
      {DownloadError::installFailed("generic 13"), "Murmory couldn't save the model on this computer. Try again.", "installFailed generic 13"},
      {DownloadError::meteredNetwork(), "The download is paused because this computer is on a metered connection.", "meteredNetwork"},
      {DownloadError::offline(), "You're offline. Try again when you're connected.", "offline"},
      {DownloadError::cancelled(), "The download was cancelled.", "cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.logCode(), c.logCode);
  }
  EXPECT_EQ(DownloadError::server(404, "a"), DownloadError::server(404, "a"));
  EXPECT_NE(DownloadError::server(404, "a"), DownloadError::server(500, "a"));
}

template <class E>
std::exception_ptr thrown(E error) {
  return std::make_exception_ptr(std::move(error));
}

TEST(FrameSearchModelDownloadErrorTest, ClassifiesEachTransferError) {
  using U = platform::UrlErrorCode;
  using F = ModelFileTransferFailure;
  struct Case {
    std::exception_ptr error;
    Kind kind;
    int status;
  };
  std::exception_ptr taskCancelled;
  try {
    platform::throwCancelled();
  } catch (...) {
    taskCancelled = std::current_exception();
  }
  const Case cases[] = {
      {taskCancelled, Kind::cancelled, 0},
      {thrown(platform::UrlError(U::cancelled, "")), Kind::cancelled, 0},
      {thrown(platform::UrlError(U::notConnectedToInternet, "")), Kind::offline, 0},
      {thrown(platform::UrlError(U::timedOut, "")), Kind::serverFailure, 0},
      {thrown(platform::UrlError(U::cannotFindHost, "")), Kind::serverFailure, 0},
      {thrown(platform::UrlError(U::cannotConnectToHost, "")), Kind::serverFailure, 0},
      {thrown(platform::UrlError(U::networkConnectionLost, "")), Kind::serverFailure, 0},
      {thrown(platform::UrlError(U::httpTooManyRedirects, "")), Kind::serverFailure, 0},
      {thrown(platform::UrlError(U::badServerResponse, "")), Kind::serverFailure, 0},
      {thrown(platform::UrlError(U::secureConnectionFailed, "")), Kind::serverFailure, 0},
      {thrown(platform::UrlError(U::unsupportedURL, "")), Kind::serverFailure, 0},
      {thrown(platform::UrlError::forStatus(503)), Kind::serverFailure, 0},
      {thrown(F::unusableResume(416)), Kind::cannotResume, 416},
      {thrown(F::status(500)), Kind::serverFailure, 500},
      {thrown(F::notHTTP()), Kind::serverFailure, 0},
      {thrown(F::wrongLength()), Kind::wrongLength, 0},
      {thrown(F::meteredNetwork()), Kind::meteredNetwork, 0},
      {thrown(F::storage(thrown(std::system_error(EACCES, std::generic_category())))), Kind::storage, 0},
      {thrown(std::runtime_error("other")), Kind::storage, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (bool expensive : {false, true}) {
      const auto kind = FrameSearchModelFailures::classify(cases[i].error, expensive);
      EXPECT_EQ(kind.kind, cases[i].kind) << "case " << i;
      EXPECT_EQ(kind.status, cases[i].status) << "case " << i;
    }
  }
  // The storage verdict carries the inner error, not the transfer's wrapper.
  const auto inner = FrameSearchModelFailures::classify(cases[17].error, false).storage;
  EXPECT_THROW(std::rethrow_exception(inner), std::system_error);
}

std::exception_ptr nestedIn(std::exception_ptr inner) {
  try {
    std::rethrow_exception(inner);
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error("write the model"));
    } catch (...) {
      return std::current_exception();
    }
  }
}

TEST(FrameSearchModelDownloadErrorTest, AFullDiskIsFoundAnywhereInTheChain) {
  auto errnoError = [](int value) { return thrown(std::system_error(value, std::generic_category(), "write")); };
  struct Case {
    std::exception_ptr error;
    bool outOfSpace;
  };
  const Case cases[] = {
      {errnoError(ENOSPC), true},
      {errnoError(EDQUOT), true},
      {errnoError(EACCES), false},
      {thrown(platform::FileError(platform::FileErrorCode::io, "full", ENOSPC)), true},
      {thrown(platform::FileError(platform::FileErrorCode::io, "denied", EACCES)), false},
      {thrown(ModelFileTransferFailure::storage(errnoError(ENOSPC))), true},
      {nestedIn(errnoError(EDQUOT)), true},
      {nestedIn(nestedIn(thrown(ModelFileTransferFailure::storage(errnoError(ENOSPC))))), true},
      {nestedIn(errnoError(EIO)), false},
      {thrown(std::system_error(ENOSPC, std::future_category())), false},
      {nullptr, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(FrameSearchModelFailures::isOutOfSpace(cases[i].error), cases[i].outOfSpace) << "case " << i;
  }
}

}  // namespace
}  // namespace murmory::ai
