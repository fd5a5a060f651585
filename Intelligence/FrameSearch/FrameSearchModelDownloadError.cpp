#include "Intelligence/FrameSearch/FrameSearchModelDownloadError.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Intelligence/FrameSearch/ModelFileTransfer.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/HttpClient.h"

namespace murmory::ai {

using DownloadError = FrameSearchModelDownloadError;
using Code = FrameSearchModelDownloadErrorCode;

DownloadError DownloadError::insufficientSpace(std::int64_t neededBytes, std::int64_t availableBytes) {
  DownloadError error(Code::insufficientSpace,
              "Visual search needs about " +
                  ModelRegistry::formattedSize(static_cast<double>(neededBytes) / 1'000'000'000.0) +
                  " of free space. Free up some space and try again.");
  error.neededBytes_ = neededBytes;
  error.availableBytes_ = availableBytes;
  return error;
}

namespace {

// What the server said, when it answered at all.
std::string serverText(int status) {
  if (status <= 0) return "The download server didn't respond. Try again later.";
  const std::string answered = "The download server answered " + platform::httpStatusText(status);
  if (status == 404 || status == 410) return answered + ": it does not have the model's files.";
  if (status >= 500) return answered + ": the fault is on its side. Try again later.";
  // A partial answer is no refusal: it sent another part of the file than the one asked for.
  if (status == 206) return answered + " with another part of the file than the one asked for. Try again later.";
  return answered + ": it refused the download.";
}

}  // namespace

DownloadError DownloadError::server(int status, std::string file) {
  DownloadError error(Code::server, serverText(status));
  error.status_ = status;
  error.file_ = std::move(file);
  return error;
}

DownloadError DownloadError::checksumMismatch(std::string file) {
  DownloadError error(Code::checksumMismatch, "The download was damaged. Try again.");
  error.file_ = std::move(file);
  return error;
}

DownloadError DownloadError::sizeMismatch(std::string file) {
  DownloadError error(Code::sizeMismatch, "The download was damaged. Try again.");
  error.file_ = std::move(file);
  return error;
}

DownloadError DownloadError::installFailed(std::string message) {
  DownloadError error(Code::installFailed, "Murmory couldn't save the model on this computer. Try again.");
  error.message_ = std::move(message);
  return error;
}

DownloadError DownloadError::meteredNetwork() {
  return DownloadError(Code::meteredNetwork,
               "The download is paused because this computer is on a metered connection.");
}

DownloadError DownloadError::offline() { return DownloadError(Code::offline, "You're offline. Try again when you're connected."); }

DownloadError DownloadError::cancelled() { return DownloadError(Code::cancelled, "The download was cancelled."); }

std::string DownloadError::logCode() const {
  switch (code()) {
    case Code::insufficientSpace: return "insufficientSpace";
    case Code::server: return "server " + std::to_string(status_);
    case Code::checksumMismatch: return "checksumMismatch";
    case Code::sizeMismatch: return "sizeMismatch";
    case Code::installFailed: return "installFailed " + message_;
    case Code::meteredNetwork: return "meteredNetwork";
    case Code::offline: return "offline";
    case Code::cancelled: return "cancelled";
  }
  return "cancelled";
}

bool DownloadError::operator==(const DownloadError& other) const {
  return code() == other.code() && neededBytes_ == other.neededBytes_ && availableBytes_ == other.availableBytes_ &&
         status_ == other.status_ && file_ == other.file_ && message_ == other.message_;
}

namespace {

FrameSearchModelFailureKind kindOf(FrameSearchModelFailureKind::Kind kind, int status = 0,
                                   std::exception_ptr storage = nullptr) {
  FrameSearchModelFailureKind result;
  result.kind = kind;
  result.status = status;
  result.storage = std::move(storage);
  return result;
}

}  // namespace

FrameSearchModelFailureKind FrameSearchModelFailures::classify(const std::exception_ptr& error,
                                                                bool allowsExpensiveNetwork) {
  using Kind = FrameSearchModelFailureKind::Kind;
  (void)allowsExpensiveNetwork;  // no refusal here depends on it: a metered path is refused before sending
  if (platform::isCancellation(error)) return kindOf(Kind::cancelled);
  try {
    std::rethrow_exception(error);
  } catch (const ModelFileTransferFailure& failure) {
    using F = ModelFileTransferFailure::Code;
    switch (failure.code()) {
      case F::unusableResume: return kindOf(Kind::cannotResume, failure.status());
      case F::status: return kindOf(Kind::serverFailure, failure.status());
      case F::storage: return kindOf(Kind::storage, 0, failure.storageError());
      case F::notHTTP: return kindOf(Kind::serverFailure, 0);
      case F::wrongLength: return kindOf(Kind::wrongLength);
      case F::meteredNetwork: return kindOf(Kind::meteredNetwork);
    }
  } catch (const platform::UrlError& url) {
    if (url.code() == platform::UrlErrorCode::cancelled) return kindOf(Kind::cancelled);
    if (url.code() == platform::UrlErrorCode::notConnectedToInternet) return kindOf(Kind::offline);
    return kindOf(Kind::serverFailure, 0);
  } catch (...) {
  }
  return kindOf(Kind::storage, 0, error);
}

namespace {

bool isSpaceErrno(int value) { return value == ENOSPC || value == EDQUOT; }

bool outOfSpace(const std::exception_ptr& error, int depth) {
  if (!error || depth > 16) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ModelFileTransferFailure& failure) {
    if (outOfSpace(failure.storageError(), depth + 1)) return true;
  } catch (const platform::FileError& file) {
    if (isSpaceErrno(file.errnoValue())) return true;
    try {
      std::rethrow_if_nested(file);
    } catch (...) {
      return outOfSpace(std::current_exception(), depth + 1);
    }
  } catch (const std::system_error& system) {
    const auto& category = system.code().category();
    if ((category == std::generic_category() || category == std::system_category()) &&
        isSpaceErrno(system.code().value())) {
      return true;
    }
    try {
      std::rethrow_if_nested(system);
    } catch (...) {
      return outOfSpace(std::current_exception(), depth + 1);
    }
  } catch (const std::exception& other) {
    try {
      std::rethrow_if_nested(other);
    } catch (...) {
      return outOfSpace(std::current_exception(), depth + 1);
    }
  } catch (...) {
  }
  return false;
}

}  // namespace

bool FrameSearchModelFailures::isOutOfSpace(const std::exception_ptr& error) { return outOfSpace(error, 0); }


}  // namespace murmory::ai
