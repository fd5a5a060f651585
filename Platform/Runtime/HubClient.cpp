#include "Platform/Runtime/HubClient.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/GrowingFileDigest.h"
#include "Platform/Runtime/ModelFileDigests.h"
#include "Platform/Runtime/Sha256.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::platform {

const HubClientConfiguration HubClientConfiguration::standard{};

namespace {

const Logger log("ModelHub");
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(HubErrorCode code, const std::string& message) { throw HubError(code, message); }

std::string trimmedEndpoint(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

bool matchesAny(const std::vector<std::string>& globs, const std::string& name) {
  if (globs.empty()) return true;
  for (const auto& glob : globs) {
    if (::fnmatch(glob.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e6); }

[[noreturn]] void failClosed(std::uint64_t received, std::uint64_t size) {
  fail(HubErrorCode::connectionClosed,
       "The model host closed the connection after " + megabytes(received) + " of " + megabytes(size) + " MB.");
}

// A transfer that timed out or was cut short, as what the host did; any other error as it is.
[[noreturn]] void failTransfer(const UrlError& error, double idleSeconds, std::optional<std::uint64_t> received,
                               std::uint64_t size) {
  if (error.code() == UrlErrorCode::timedOut) {
    if (!received) fail(HubErrorCode::noAnswer, fmt::format("The model host did not answer in {:g} s.", idleSeconds));
    fail(HubErrorCode::noAnswer, fmt::format("The model host sent nothing for {:g} s after {} of {} MB.", idleSeconds,
                                             megabytes(*received), megabytes(size)));
  }
  if (error.code() == UrlErrorCode::networkConnectionLost && received) failClosed(*received, size);
  throw error;
}

// Maps statuses every hub request shares; returns normally for 2xx.
void checkStatus(int status) {
  if (status == 401 || status == 403) {
    fail(HubErrorCode::authorizationRequired, "The model repository requires authorization.");
  }
  if (status < 200 || status > 299) throw UrlError::forStatus(status);
}

// The "bytes first-last/total" of a Content-Range header.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

std::optional<ContentRange> parseContentRange(std::string_view text) {
  if (text.substr(0, 6) != "bytes ") return std::nullopt;
  text.remove_prefix(6);
  ContentRange range;
  auto dash = text.find('-');
  auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto number = [](std::string_view digits, std::uint64_t& value) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
  };
  if (!number(text.substr(0, dash), range.first) || !number(text.substr(dash + 1, slash - dash - 1), range.last)) {
    return std::nullopt;
  }
  auto total = text.substr(slash + 1);
  if (total != "*") {
    std::uint64_t value = 0;
    if (!number(total, value)) return std::nullopt;
    range.total = value;
  }
  return range;
}

// A file descriptor closed with its owner; writes go to the file's end.
class OpenFile {
 public:
  // Read too: the digest reads the bytes kept from earlier tries back.
  explicit OpenFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_APPEND | O_NOFOLLOW, 0600);
    if (fd_ < 0) fail(HubErrorCode::fileSystem, "The model file could not be created.");
  }
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == ENOSPC || errno == EDQUOT))
        fail(HubErrorCode::insufficientStorage, "The disk is full: the model file could not be written.");
      if (n <= 0) fail(HubErrorCode::fileSystem, "The model file could not be written.");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int descriptor() const { return fd_; }
  void truncate() {
    if (::ftruncate(fd_, 0) != 0) fail(HubErrorCode::fileSystem, "The model file could not be written.");
  }
  void syncAndClose() {
    bool ok = ::fsync(fd_) == 0;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    if (!ok) fail(HubErrorCode::fileSystem, "The model file could not be saved.");
  }

 private:
  int fd_ = -1;
};

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

namespace {

// The hub's answer for a revision with its blobs: the commit and each file's size and digests.
HubListing parseListing(const std::string& body) {
  HubListing listing;
  try {
    auto document = nlohmann::json::parse(body);
    listing.commit = document.at("sha").get<std::string>();
    for (const auto& sibling : document.at("siblings")) {
      ModelManifestFile file;
      file.path = sibling.at("rfilename").get<std::string>();
      if (sibling.contains("lfs") && sibling.at("lfs").is_object()) {
        const auto& lfs = sibling.at("lfs");
        file.sha256 = lfs.at("sha256").get<std::string>();
        file.size = lfs.at("size").get<std::uint64_t>();
      } else {
        file.size = sibling.at("size").get<std::uint64_t>();
      }
      if (sibling.contains("blobId") && sibling.at("blobId").is_string()) file.blobId = sibling.at("blobId").get<std::string>();
      listing.files.push_back(std::move(file));
    }
  } catch (const nlohmann::json::exception&) {
    fail(HubErrorCode::invalidListing, "The model hub's file list could not be read.");
  }
  if (!isLowerHex(listing.commit, 40)) fail(HubErrorCode::invalidListing, "The model hub's file list names no commit.");
  for (const auto& file : listing.files) {
    if (file.sha256 && !isLowerHex(*file.sha256, 64)) {
      fail(HubErrorCode::invalidListing, "The model hub's file list holds an invalid digest.");
    }
  }
  return listing;
}

}  // namespace

bool isValidHubRepositoryId(std::string_view repository) {
  if (repository.empty() || repository.size() > 200) return false;
  int slashes = 0;
  for (char c : repository) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.' || c == '/';
    if (!allowed) return false;
    if (c == '/') ++slashes;
  }
  return slashes <= 1 && isSafeRelativeFileName(repository);
}

struct HubClient::ProgressState {
  std::function<void(HubProgress)> callback;
  HubProgress value;
  Clock::time_point lastReport = Clock::now();
  Clock::duration interval{};

  void add(std::uint64_t bytes) {
    value.completedBytes += bytes;
    auto now = Clock::now();
    if (callback && now - lastReport >= interval) {
      lastReport = now;
      callback(value);
    }
  }
};

HubClient::HubClient(std::shared_ptr<HttpClient> http, HubClientConfiguration configuration,
                     std::optional<std::string> token)
    : http_(std::move(http)), configuration_(std::move(configuration)), token_(std::move(token)) {}

namespace {

// Runs a hub operation with the not-connected error of the URL-loading system turned into the
// hub's own code, which callers treat like authorization (use what is on disk), the file helpers'
// errors into the hub's file-system case, and a cancel that came between two steps (asio's
// aborted co_await) into the cancelled load it is.
template <class T>
asio::awaitable<T> mappingErrors(asio::awaitable<T> operation) {
  bool offline = false;
  try {
    co_return co_await std::move(operation);
  } catch (const UrlError& e) {
    if (e.code() != UrlErrorCode::notConnectedToInternet) throw;
    offline = true;
  } catch (const FileError&) {
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    throw UrlError(UrlErrorCode::cancelled, "The download was cancelled.");
  }
  if (offline) fail(HubErrorCode::notConnected, "The model hub cannot be reached: the computer is offline.");
  fail(HubErrorCode::fileSystem, "The model files could not be saved.");
}

}  // namespace

asio::awaitable<HubListing> HubClient::listing(std::string repository, std::string revision) {
  return mappingErrors(listingUnmapped(repository, revision));
}

asio::awaitable<void> HubClient::download(std::string repository, std::string revision,
                                          std::vector<std::string> globs, std::filesystem::path folder,
                                          std::function<void(HubProgress)> progress, std::vector<HubFilePin> pins) {
  return mappingErrors(downloadUnmapped(repository, revision, globs, folder, std::move(progress), std::move(pins)));
}

asio::awaitable<HubListing> HubClient::listingUnmapped(std::string repository, std::string revision) {
  if (!isValidHubRepositoryId(repository) || revision.empty()) {
    fail(HubErrorCode::invalidRepository, "The model repository name is not valid.");
  }
  HttpRequest request;
  request.url = trimmedEndpoint(configuration_.endpoint) + "/api/models/" + repository + "/revision/" +
                percentEncode(revision, false) + "?blobs=true";
  if (token_) request.headers.push_back({"Authorization", "Bearer " + *token_});
  HttpResult result;
  try {
    result = co_await http_->fetch(request, configuration_.maxListingBytes);
  } catch (const UrlError& e) {
    failTransfer(e, http_->configuration().idleTimeout, std::nullopt, 0);
  }
  checkStatus(result.head.status);

  co_return parseListing(result.body);
}

namespace {

// The digest each selected file must have: its pin's, else the listing's, else the one recorded when
// the same commit was downloaded into the folder before. Throws pinMismatch where they disagree.
void applyExpectedDigests(std::vector<ModelManifestFile>& selected, const std::vector<HubFilePin>& pins,
                          const std::optional<ModelManifest>& previous, const std::string& commit) {
  const auto mismatch = [] {
    fail(HubErrorCode::pinMismatch, "A model file on the hub is not the one this version of Murmory expects.");
  };
  for (const auto& pin : pins) {
    auto file = std::find_if(selected.begin(), selected.end(), [&](const ModelManifestFile& f) { return f.path == pin.path; });
    if (file == selected.end()) mismatch();
    if (pin.size && *pin.size != file->size) mismatch();
    if (pin.sha256) {
      if (file->sha256 && *file->sha256 != *pin.sha256) mismatch();
      file->sha256 = pin.sha256;
    }
  }
  if (!previous || previous->commit != commit) return;
  for (auto& file : selected) {
    for (const auto& old : previous->files) {
      if (old.path != file.path) continue;
      // One commit holds one content: an answer that changed since is not trusted.
      if (old.size != file.size || (old.sha256 && file.sha256 && *old.sha256 != *file.sha256)) mismatch();
      if (!file.sha256) file.sha256 = old.sha256;
    }
  }
}

// Whether the folder's copy of `file`, listed by the previous manifest, is the expected one. A copy
// an earlier hash found damaged (ModelFileDigests: a load holds a model's bytes to their digest) is
// fetched again, even at its size; one never hashed is taken as the manifest lists it. One whose
// digest nothing records (an older download's small git file) is fetched again, so that its digest
// is recorded: its size and the listing's word for it say nothing of its bytes.
// The user's alone, as every folder of theirs.
void makeModelFolder(const std::filesystem::path& folder) {
  try {
    makePrivateFolder(folder, LooseFolder::tighten);
  } catch (const FileError&) {
    fail(HubErrorCode::fileSystem, "The model folder could not be created.");
  }
}

bool alreadyVerified(const std::filesystem::path& folder, const ModelManifestFile& file,
                     const std::optional<ModelManifest>& previous) {
  if (!previous) return false;
  for (const auto& old : previous->files) {
    if (old.path != file.path || old.size != file.size || old.blobId != file.blobId) continue;
    std::error_code ec;
    const auto path = folder / file.path;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) ||
        std::filesystem::file_size(path, ec) != file.size || ec)
      return false;
    if (!file.sha256 || knownModelFileMatch(path, *file.sha256) == false) return false;
    if (old.sha256 == file.sha256) return true;
    // Verified before by its blob id only: it is hashed once to be held to the digest now known.
    return !old.sha256 && modelFileHashesTo(path, *file.sha256);
  }
  return false;
}

}  // namespace

asio::awaitable<void> HubClient::downloadUnmapped(std::string repository, std::string revision,
                                                  std::vector<std::string> globs,
                                                  std::filesystem::path folder,
                                                  std::function<void(HubProgress)> progress,
                                                  std::vector<HubFilePin> pins) {
  auto listing = co_await listingUnmapped(repository, revision);
  if (isLowerHex(revision, 40) && listing.commit != revision) {
    fail(HubErrorCode::invalidListing, "The model hub answered for another commit than the one asked for.");
  }
  // Every listed name is judged, before the first byte is written: a listing that names a path
  // outside its folder is not trusted for the rest either.
  for (const auto& file : listing.files) {
    bool reserved = file.path == modelManifestFileName || file.path == configuration_.revisionMarkerFileName ||
                    file.path.ends_with(".part");
    if (!isSafeRelativeFileName(file.path) || reserved) {
      fail(HubErrorCode::invalidFileName, "The model repository lists a file name that cannot be used.");
    }
  }
  std::vector<ModelManifestFile> selected;
  for (auto& file : listing.files) {
    if (matchesAny(globs, file.path)) selected.push_back(std::move(file));
  }
  auto previous = readModelManifest(folder);
  applyExpectedDigests(selected, pins, previous, listing.commit);

  makeModelFolder(folder);
  // The marker goes first and comes back last: a folder with one was downloaded completely.
  removeQuietly(folder / configuration_.revisionMarkerFileName);
  removeQuietly(folder / modelManifestFileName);

  ProgressState state;
  state.callback = std::move(progress);
  state.interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(configuration_.progressInterval));
  for (const auto& file : selected) state.value.totalBytes += file.size;

  log.info("Downloading {} files of {} at {}", pub(selected.size()), pub(repository), pub(revision));
  for (auto& file : selected) {
    if (alreadyVerified(folder, file, previous)) {
      state.value.completedBytes += file.size;
      continue;
    }
    file.sha256 = co_await downloadFile(repository, listing.commit, file, folder, state);
  }

  writeModelManifest(folder, ModelManifest{repository, revision, listing.commit, selected});
  writeFileAtomically(folder / configuration_.revisionMarkerFileName, revision);
  if (state.callback) state.callback(state.value);
  log.info("Downloaded {} at {}", pub(repository), pub(revision));
}

asio::awaitable<std::string> HubClient::downloadFile(const std::string& repository, const std::string& commit,
                                                     const ModelManifestFile& file, const std::filesystem::path& folder,
                                                     ProgressState& progress) {
  auto target = folder / file.path;
  auto part = target;
  part += ".part";
  std::error_code ec;
  makeModelFolder(target.parent_path());
  removeQuietly(target);

  std::uint64_t offset = 0;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(part, ec))) {
    offset = std::filesystem::file_size(part, ec);
    if (ec || offset > file.size) {
      removeQuietly(part);
      offset = 0;
    }
  } else {
    removeQuietly(part);  // whatever else holds the name (a link) is not ours to follow
  }

  const bool fetching = offset < file.size || file.size == 0;
  if (fetching) {
    const auto available = availableDiskBytes(folder);
    if (available && *available < file.size - offset + configuration_.freeSpaceMargin) {
      fail(HubErrorCode::insufficientStorage,
           "There is not enough free disk space for the model file (" +
               std::to_string((file.size - offset + configuration_.freeSpaceMargin + (1u << 20) - 1) >> 20) + " MB needed).");
    }
  }
  // The digest streams with the bytes; those already on disk are read back meanwhile, so that the
  // request goes out at once. A new part is made only once an answer is taken.
  std::optional<OpenFile> out;
  if (offset > 0) out.emplace(part);
  GrowingFileDigest digest(out ? out->descriptor() : -1, offset);

  std::uint64_t written = offset;
  if (fetching) {
    HttpRequest request;
    request.url = trimmedEndpoint(configuration_.endpoint) + "/" + repository + "/resolve/" + commit + "/" +
                  percentEncode(file.path, true);
    request.maxRedirects = configuration_.maxRedirects;
    request.totalTimeout = configuration_.fileTotalTimeout;
    if (token_) request.headers.push_back({"Authorization", "Bearer " + *token_});
    if (offset > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
    const double idle = http_->configuration().idleTimeout;
    const auto began = Clock::now();
    std::unique_ptr<HttpResponse> response;
    try {
      response = co_await http_->send(request);
    } catch (const UrlError& e) {
      failTransfer(e, idle, std::nullopt, file.size);
    }
    int status = response->status();
    if (status == 206 && offset > 0) {
      auto range = parseContentRange(response->head().header("Content-Range").value_or(""));
      if (!range || range->first != offset || range->last + 1 != file.size || (range->total && *range->total != file.size)) {
        removeQuietly(part);
        fail(HubErrorCode::badRange, "The model hub resumed the download at the wrong place.");
      }
    } else if (status == 200) {
      // The server ignored the range (or none was asked for): start over.
      if (written > 0) {
        digest.restart();
        out->truncate();
      }
      written = 0;
    } else if (status == 206) {
      fail(HubErrorCode::badRange, "The model hub sent part of a file that was asked for whole.");
    } else if (status == 416) {
      // The part on disk is not a beginning of this file: the next attempt starts over.
      removeQuietly(part);
      fail(HubErrorCode::badRange, "The model hub could not resume the download.");
    } else {
      checkStatus(status);
    }
    progress.value.completedBytes += written;
    if (!out) out.emplace(part);
    for (;;) {
      std::string piece;
      try {
        piece = co_await response->readSome();
      } catch (const UrlError& e) {
        // The whole transfer's own limit is no silence of the host's.
        if (Clock::now() - began >= std::chrono::duration<double>(configuration_.fileTotalTimeout)) throw;
        failTransfer(e, idle, written, file.size);
      }
      if (piece.empty()) break;
      if (written + piece.size() > file.size) {
        response->cancel();
        removeQuietly(part);
        fail(HubErrorCode::sizeMismatch, "The model hub sent more bytes than the file has.");
      }
      out->write(piece);
      digest.append(piece);
      written += piece.size();
      progress.add(piece.size());
    }
    out->syncAndClose();
  } else {
    progress.value.completedBytes += written;
  }
  // The reply ended early: what arrived stays for the next attempt to resume from.
  if (written != file.size) failClosed(written, file.size);

  const std::string sha256 = digest.finishHex();
  bool matches = true;
  if (file.sha256) {
    matches = sha256 == *file.sha256;
  } else if (file.blobId && isLowerHex(*file.blobId, 40)) {
    matches = gitBlobIdOfFile(part) == *file.blobId;
  }
  if (!matches) {
    removeQuietly(part);
    fail(HubErrorCode::hashMismatch, "A downloaded model file does not match the model hub's digest.");
  }
  std::filesystem::rename(part, target, ec);
  if (ec) fail(HubErrorCode::fileSystem, "The model file could not be put in place.");
  syncPath(target.parent_path());
  co_return sha256;
}

}  // namespace murmory::platform
