#pragma once
// Every way getting the visual search model can go wrong ends in one error whose message is the
// sentence the user reads, with a short code for log lines; and the sorting of a transfer's error
// into what the per-file fetch does next (retry, start over, wait, give up).
#include <cstdint>
#include <exception>
#include <string>

#include "Platform/Error.h"

namespace murmory::ai {

enum class FrameSearchModelDownloadErrorCode {
  insufficientSpace,
  server,
  checksumMismatch,
  sizeMismatch,
  installFailed,
  meteredNetwork,
  offline,
  cancelled,
};

class FrameSearchModelDownloadError : public platform::TypedError<FrameSearchModelDownloadErrorCode> {
 public:
  using Code = FrameSearchModelDownloadErrorCode;

  static FrameSearchModelDownloadError insufficientSpace(std::int64_t neededBytes, std::int64_t availableBytes);
  static FrameSearchModelDownloadError server(int status, std::string file);
  static FrameSearchModelDownloadError checksumMismatch(std::string file);
  static FrameSearchModelDownloadError sizeMismatch(std::string file);
  static FrameSearchModelDownloadError installFailed(std::string message);
  static FrameSearchModelDownloadError meteredNetwork();
  static FrameSearchModelDownloadError offline();
  static FrameSearchModelDownloadError cancelled();

  std::int64_t neededBytes() const { return neededBytes_; }
  std::int64_t availableBytes() const { return availableBytes_; }
  int status() const { return status_; }
  const std::string& file() const { return file_; }
  const std::string& installMessage() const { return message_; }

  // "insufficientSpace", "server 404", "installFailed generic 13"...: what log lines show.
  std::string logCode() const;
  std::string logDetail() const override { return logCode(); }
  bool operator==(const FrameSearchModelDownloadError& other) const;

 private:
  FrameSearchModelDownloadError(Code code, const std::string& text) : TypedError(code, text) {}
  std::int64_t neededBytes_ = 0;
  std::int64_t availableBytes_ = 0;
  int status_ = 0;
  std::string file_;
  std::string message_;
};

// The verdict on one failed transfer.
struct FrameSearchModelFailureKind {
  enum class Kind { serverFailure, cannotResume, storage, cancelled, meteredNetwork, offline, wrongLength };
  Kind kind = Kind::storage;
  int status = 0;               // serverFailure, cannotResume
  std::exception_ptr storage;   // storage: the error of local storage
};

struct FrameSearchModelFailures {
  FrameSearchModelFailures() = delete;
  // Cancellation (the task's or the request's), the transfer's own failures by case, a refused
  // metered path, -1009 as offline, any other URL error as a server failure without status, and
  // everything else as storage.
  static FrameSearchModelFailureKind classify(const std::exception_ptr& error, bool allowsExpensiveNetwork);
  // Whether the error, or one it carries at any depth, is a full disk (ENOSPC) or a spent quota
  // (EDQUOT).
  static bool isOutOfSpace(const std::exception_ptr& error);
};

}  // namespace murmory::ai
