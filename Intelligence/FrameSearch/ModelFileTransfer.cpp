#include "Intelligence/FrameSearch/ModelFileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

using Failure = ModelFileTransferFailure;

Failure Failure::unusableResume(int status) {
  Failure failure(Code::unusableResume, "The server did not continue the partial file.");
  failure.status_ = status;
  return failure;
}

Failure Failure::status(int status) {
  Failure failure(Code::status, "The server's answer could not be used.");
  failure.status_ = status;
  return failure;
}

Failure Failure::storage(std::exception_ptr error) {
  Failure failure(Code::storage, "The model file could not be written.");
  failure.storage_ = std::move(error);
  return failure;
}

Failure Failure::notHTTP() { return Failure(Code::notHTTP, "The answer was not an HTTP response."); }

Failure Failure::wrongLength() { return Failure(Code::wrongLength, "The file's length was not the expected one."); }

Failure Failure::meteredNetwork() {
  return Failure(Code::meteredNetwork, "The network is metered and the download may not use it.");
}

namespace {

std::exception_ptr errnoError(int error, const char* what) {
  return std::make_exception_ptr(std::system_error(error, std::generic_category(), what));
}

std::string loweredAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

ssize_t plainWrite(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

}  // namespace

std::shared_ptr<ModelFileTransfer> ModelFileTransfer::create(const std::filesystem::path& file,
                                                             std::int64_t expectedSize, std::int64_t resumeOffset,
                                                             std::function<void(std::int64_t)> onProgress,
                                                             Writer writer) {
  if (resumeOffset < 0) throw std::system_error(EINVAL, std::generic_category(), "negative resume offset");
  // Never through a link planted at the name: its target would be cut and overwritten. O_NONBLOCK
  // keeps a planted FIFO from holding the open. Read too: the digest reads the kept bytes back.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open the staging file");
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (::ftruncate(fd, resumeOffset) != 0 || ::lseek(fd, resumeOffset, SEEK_SET) < 0) {
    error = errno;
  }
  std::unique_ptr<platform::GrowingFileDigest> digest;
  if (error == 0) {
    try {
      digest = std::make_unique<platform::GrowingFileDigest>(fd, static_cast<std::uint64_t>(resumeOffset));
    } catch (const platform::FileError& e) {
      error = e.errnoValue() != 0 ? e.errnoValue() : EIO;
    }
  }
  if (error != 0) {
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "prepare the staging file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::shared_ptr<ModelFileTransfer>(new ModelFileTransfer(fd, std::move(digest), expectedSize, resumeOffset,
                                                                  std::move(onProgress),
                                                                  writer ? std::move(writer) : plainWrite));
}

ModelFileTransfer::ModelFileTransfer(int fd, std::unique_ptr<platform::GrowingFileDigest> digest,
                                     std::int64_t expectedSize, std::int64_t resumeOffset,
                                     std::function<void(std::int64_t)> onProgress, Writer writer)
    : expectedSize_(expectedSize),
      resumeOffset_(resumeOffset),
      onProgress_(std::move(onProgress)),
      writer_(std::move(writer)),
      fd_(fd),
      digest_(std::move(digest)),
      bytesInFile_(resumeOffset) {}

ModelFileTransfer::~ModelFileTransfer() {
  std::lock_guard lock(mutex_);
  closeFileLocked();
}

void ModelFileTransfer::closeFileLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> ModelFileTransfer::etag() const {
  std::lock_guard lock(mutex_);
  return etag_;
}

void ModelFileTransfer::cancel() {
  std::shared_ptr<platform::HttpResponse> response;
  std::function<void()> stop;
  {
    std::lock_guard lock(mutex_);
    isCancelled_ = true;
    response = response_;
    stop = stopRequest_;
  }
  if (response) response->cancel();
  if (stop) stop();
}

void ModelFileTransfer::refuseMeteredNetwork() {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = Failure::meteredNetwork();
  }
  cancel();
}

std::optional<ModelFileTransfer::ContentRange> ModelFileTransfer::contentRange(const platform::HttpHead& head) {
  const auto header = head.header("Content-Range");
  if (!header) return std::nullopt;
  const std::string text = platform::unicode::trim(*header);
  if (text.size() < 6 || loweredAscii(text.substr(0, 6)) != "bytes ") return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  const auto total = platform::unicode::asciiDecimal(rest.substr(slash + 1));
  const std::string_view span = rest.substr(0, slash);
  const auto dash = span.find('-');
  if (!total || dash == std::string_view::npos || dash == 0 || dash + 1 == span.size()) return std::nullopt;
  const auto start = platform::unicode::asciiDecimal(span.substr(0, dash));
  const auto end = platform::unicode::asciiDecimal(span.substr(dash + 1));
  if (!start || !end) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

bool ModelFileTransfer::isWellFormedETag(std::string_view tag) {
  if (tag.size() > 256) return false;
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  for (char c : tag.substr(1, tag.size() - 2)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0x21 && (byte < 0x23 || byte > 0x7E)) return false;
  }
  return true;
}

bool ModelFileTransfer::acceptLocked(const platform::HttpHead& head) {
  if (head.status < 100 || head.status > 999) {
    failure_ = Failure::notHTTP();
    return false;
  }
  const std::string encoding = loweredAscii(platform::unicode::trim(head.header("Content-Encoding").value_or("")));
  const bool encoded = !encoding.empty() && encoding != "identity";
  switch (head.status) {
    case 200: {
      const auto length = platform::unicode::asciiDecimal(platform::unicode::trim(head.header("Content-Length").value_or("")));
      if (!encoded && length && *length != expectedSize_) {
        failure_ = resumeOffset_ >= 1 ? Failure::status(200) : Failure::wrongLength();
        return false;
      }
      // The server ignored the range and sends the whole file.
      if (bytesInFile_ >= 1) {
        digest_->restart();
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
          failure_ = Failure::storage(errnoError(errno, "cut back the staging file"));
          return false;
        }
        bytesInFile_ = 0;
      }
      break;
    }
    case 206: {
      const auto range = contentRange(head);
      const bool continues = resumeOffset_ >= 1 && !encoded && range && range->start == resumeOffset_ &&
                             range->end == expectedSize_ - 1 && range->total == expectedSize_;
      if (!continues) {
        failure_ = Failure::unusableResume(206);
        return false;
      }
      break;
    }
    case 416: failure_ = Failure::unusableResume(416); return false;
    default: failure_ = Failure::status(head.status); return false;
  }
  const auto tag = head.header("ETag");
  etag_ = tag && isWellFormedETag(*tag) ? tag : std::nullopt;
  return true;
}

asio::awaitable<ModelFileTransfer::Completed> ModelFileTransfer::run(platform::HttpClient& client,
                                                                     platform::HttpRequest request) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  auto parent = co_await asio::this_coro::cancellation_state;
  // The pending send honours only its own coroutine's cancellation, which is emitted on that
  // coroutine's executor; a cancel from any other thread is posted there.
  auto signal = std::make_shared<asio::cancellation_signal>();
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    if (parent.cancelled() != asio::cancellation_type::none) isCancelled_ = true;
    if (isCancelled_) {
      closeFileLocked();
      // A refusal recorded before the start (a metered path) is the reason, not the cancel.
      if (failure_) throw *failure_;
      platform::throwCancelled();
    }
    stopRequest_ = [executor, signal] {
      asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
  }
  // Without a cancellation slot (a caller that cannot cancel) there is nothing to hook.
  const bool hooked = parent.slot().is_connected();
  std::weak_ptr<ModelFileTransfer> weak = self;
  if (hooked) {
    parent.slot().assign([weak](asio::cancellation_type) {
      if (auto transfer = weak.lock()) transfer->cancel();
    });
  }
  auto body = [self, &client, request = std::move(request)]() mutable -> asio::awaitable<Completed> {
    co_return co_await self->transfer(client, std::move(request));
  };
  std::optional<Completed> completed;
  std::exception_ptr error;
  try {
    completed = co_await asio::co_spawn(executor, std::move(body),
                                        asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  } catch (...) {
    error = std::current_exception();
  }
  if (hooked) parent.slot().clear();
  {
    std::lock_guard lock(mutex_);
    stopRequest_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(*completed);
}

asio::awaitable<ModelFileTransfer::Completed> ModelFileTransfer::transfer(platform::HttpClient& client,
                                                                          platform::HttpRequest request) {
  std::exception_ptr clientError;
  std::shared_ptr<platform::HttpResponse> response;
  try {
    response = co_await client.send(std::move(request));
  } catch (...) {
    clientError = std::current_exception();
  }
  if (response) {
    bool accepted = false;
    {
      std::lock_guard lock(mutex_);
      if (isCancelled_) {
        clientError = std::make_exception_ptr(platform::UrlError(platform::UrlErrorCode::cancelled, "cancelled"));
      } else {
        response_ = response;
        accepted = acceptLocked(response->head());
      }
    }
    while (accepted) {
      std::string chunk;
      try {
        chunk = co_await response->readSome();
      } catch (...) {
        clientError = std::current_exception();
        break;
      }
      if (chunk.empty()) break;
      std::int64_t inFile = 0;
      {
        std::lock_guard lock(mutex_);
        if (failure_ || fd_ < 0) break;
        const auto size = static_cast<std::int64_t>(chunk.size());
        if (bytesInFile_ + size > expectedSize_) {
          failure_ = Failure::wrongLength();
          break;
        }
        const char* data = chunk.data();
        std::size_t left = chunk.size();
        int error = 0;
        while (left > 0) {
          const ssize_t n = writer_(fd_, data, left);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
          }
          data += n;
          left -= static_cast<std::size_t>(n);
        }
        // Whatever part of the chunk reached the file stays there; the next try measures the file.
        if (error != 0) {
          failure_ = Failure::storage(errnoError(error, "write the staging file"));
          break;
        }
        digest_->append(chunk);
        bytesInFile_ += size;
        inFile = bytesInFile_;
      }
      if (onProgress_) onProgress_(inFile);
    }
    {
      std::lock_guard lock(mutex_);
      response_.reset();
    }
    // Dropping an unfinished reply stops its transfer.
    response.reset();
  }
  // Off the caller's executor: the flush, and the digest's reading when it is still behind. A
  // cancelled transfer completes too, with the cancel as its outcome.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto completing = [self = shared_from_this(), clientError] { return self->complete(clientError); };
  co_return co_await platform::offload(std::move(completing));
}

ModelFileTransfer::Completed ModelFileTransfer::complete(std::exception_ptr clientError) {
  std::unique_lock lock(mutex_);
  std::exception_ptr outcome;
  const std::int64_t size = bytesInFile_;
  if (failure_) {
    outcome = std::make_exception_ptr(*failure_);
  } else if (clientError) {
    outcome = clientError;
  } else if (fd_ < 0) {
    outcome = std::make_exception_ptr(Failure::storage(errnoError(EBADF, "the staging file was closed")));
  } else if (::fdatasync(fd_) != 0) {
    outcome = std::make_exception_ptr(Failure::storage(errnoError(errno, "flush the staging file")));
  }
  closeFileLocked();
  // Waited for outside the lock, so that a cancel never waits behind the reading.
  auto digest = std::move(digest_);
  lock.unlock();
  if (outcome) std::rethrow_exception(outcome);
  try {
    return {size, digest->finishHex()};
  } catch (const std::exception&) {
    throw Failure::storage(std::current_exception());
  }
}

}  // namespace murmory::ai
