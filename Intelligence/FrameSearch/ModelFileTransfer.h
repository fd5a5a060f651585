#pragma once
// One HTTP GET of one model file into its staging file, continuing a partial file when the request
// asks for a byte range: it decides whether the reply can be used (status, content encoding,
// declared length, content range), writes the body as it arrives, digests the whole file (the
// partial file's bytes read back alongside the request, so a resume costs only the bytes it
// lacks), reports the growing byte count, and ends with a Completed record or a failure. The per-file fetch makes and runs one transfer per try and judges
// the result against the catalog; the installer stops a running one.
//
// run() is called once, from a coroutine; cancel(), refuseMeteredNetwork() and etag() are safe
// from any thread at any time.
#include <asio.hpp>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Error.h"
#include "Platform/Runtime/GrowingFileDigest.h"
#include "Platform/Runtime/HttpClient.h"

namespace murmory::ai {

enum class ModelFileTransferFailureCode {
  unusableResume,  // a 416, or a 206 that does not continue the partial file
  status,          // any other unusable status; a 200 of the wrong length while resuming
  storage,         // writing, cutting back or flushing the staging file failed
  notHTTP,
  wrongLength,     // the body ran past the expected size, or a fresh 200 declared another length
  meteredNetwork,  // the path became metered and the download may not use it
};

class ModelFileTransferFailure : public platform::TypedError<ModelFileTransferFailureCode> {
 public:
  using Code = ModelFileTransferFailureCode;
  static ModelFileTransferFailure unusableResume(int status);
  static ModelFileTransferFailure status(int status);
  static ModelFileTransferFailure storage(std::exception_ptr error);
  static ModelFileTransferFailure notHTTP();
  static ModelFileTransferFailure wrongLength();
  static ModelFileTransferFailure meteredNetwork();

  int status() const { return status_; }
  const std::exception_ptr& storageError() const { return storage_; }

 private:
  ModelFileTransferFailure(Code code, const std::string& message) : TypedError(code, message) {}
  int status_ = 0;
  std::exception_ptr storage_;
};

class ModelFileTransfer : public std::enable_shared_from_this<ModelFileTransfer> {
 public:
  using Failure = ModelFileTransferFailure;
  struct Completed {
    std::int64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
    bool operator==(const Completed&) const = default;
  };
  struct ContentRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t total = 0;
    bool operator==(const ContentRange&) const = default;
  };
  // How bytes reach the file: ::write unless a test passes one that fails (a full disk, say).
  using Writer = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

  // Opens `file` without following a link at its name, creating it (0600) when missing; it must
  // be a regular file. It is cut to `resumeOffset` bytes and written from there; those first bytes
  // are hashed from now on. Throws std::system_error.
  static std::shared_ptr<ModelFileTransfer> create(const std::filesystem::path& file, std::int64_t expectedSize,
                                                   std::int64_t resumeOffset,
                                                   std::function<void(std::int64_t bytesInFile)> onProgress,
                                                   Writer writer = {});
  ~ModelFileTransfer();
  ModelFileTransfer(const ModelFileTransfer&) = delete;
  ModelFileTransfer& operator=(const ModelFileTransfer&) = delete;

  // Sends `request` and writes the reply's body. Throws a Failure, the client's UrlError (a
  // cancelled or timed-out load among them), or platform::ConcurrencyError(cancelled) when the
  // transfer was cancelled before it started. The awaiting coroutine's cancellation cancels it.
  asio::awaitable<Completed> run(platform::HttpClient& client, platform::HttpRequest request);
  // Stops the transfer; run() then ends with an error.
  void cancel();
  // Records Failure::meteredNetwork (unless a failure is recorded already) and stops the transfer.
  void refuseMeteredNetwork();
  // The ETag of the accepted reply, when it had a well-formed one.
  std::optional<std::string> etag() const;

  // "bytes <start>-<end>/<total>", all decimal; none for anything else (an unknown total "*" too).
  static std::optional<ContentRange> contentRange(const platform::HttpHead& head);
  // An entity tag as HTTP writes one ("...", or W/"..." for a weak one) of at most 256 bytes, with
  // only visible ASCII inside its quotes: anything else is never kept or sent back.
  static bool isWellFormedETag(std::string_view tag);

 private:
  ModelFileTransfer(int fd, std::unique_ptr<platform::GrowingFileDigest> digest, std::int64_t expectedSize,
                    std::int64_t resumeOffset, std::function<void(std::int64_t)> onProgress, Writer writer);
  asio::awaitable<Completed> transfer(platform::HttpClient& client, platform::HttpRequest request);
  // REQUIRES: mutex_ held. Whether the reply's body may be written; records the failure if not.
  bool acceptLocked(const platform::HttpHead& head);
  Completed complete(std::exception_ptr clientError);
  void closeFileLocked();

  const std::int64_t expectedSize_;
  const std::int64_t resumeOffset_;
  const std::function<void(std::int64_t)> onProgress_;
  const Writer writer_;

  mutable std::mutex mutex_;
  int fd_ = -1;                                       // REQUIRES: mutex_ held
  std::unique_ptr<platform::GrowingFileDigest> digest_;  // REQUIRES: mutex_ held
  std::int64_t bytesInFile_ = 0;                      // REQUIRES: mutex_ held
  std::optional<Failure> failure_;                    // REQUIRES: mutex_ held
  std::optional<std::string> etag_;                   // REQUIRES: mutex_ held
  std::shared_ptr<platform::HttpResponse> response_;  // REQUIRES: mutex_ held
  std::function<void()> stopRequest_;                 // REQUIRES: mutex_ held; cancels the pending send
  bool started_ = false;                              // REQUIRES: mutex_ held
  bool isCancelled_ = false;                          // REQUIRES: mutex_ held
};

}  // namespace murmory::ai
