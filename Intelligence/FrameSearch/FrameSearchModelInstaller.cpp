#include "Intelligence/FrameSearch/FrameSearchModelInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "Platform/RandomId.h"
#include "Platform/Runtime/ModelFileDigests.h"
#include "Platform/Runtime/ModelFolderVerification.h"

// g++ 12 reports asio's coroutine frames as a mismatched new and delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

namespace fs = std::filesystem;
using platform::pub;
using DownloadError = FrameSearchModelDownloadError;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("FrameSearch");
  return logger;
}

// How often a download waiting for another program's looks whether that one has ended.
constexpr std::chrono::milliseconds otherProgramPoll{250};

constexpr std::string_view kBackupTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This file is a cache directory tag created by Murmory.\n"
    "# The visual search model is downloaded again when it is missing.\n";

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (!found->is_string()) throw std::invalid_argument(key);
  return found->get<std::string>();
}

}  // namespace

// MARK: Progress

void FrameSearchModelDownloadProgress::update(std::int64_t receivedBytes) {
  {
    std::lock_guard lock(mutex_);
    received_ = receivedBytes;
    const std::int64_t percent = totalBytes_ >= 1 ? receivedBytes * 100 / totalBytes_ : 100;
    if (reportedPercent_ == percent) return;
    reportedPercent_ = percent;
  }
  if (report_) report_(FrameSearchModelState::downloading(receivedBytes, totalBytes_));
}

std::int64_t FrameSearchModelDownloadProgress::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// MARK: Journal and marker

std::string FrameSearchModelInstaller::DownloadJournal::encode() const {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [path, entry] : files) {
    nlohmann::json value = {{"verified", entry.verified}};
    if (entry.etag) value["etag"] = *entry.etag;
    if (entry.etagHost) value["etagHost"] = *entry.etagHost;
    entries[path] = std::move(value);
  }
  return nlohmann::json{{"version", version}, {"files", std::move(entries)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<FrameSearchModelInstaller::DownloadJournal> FrameSearchModelInstaller::DownloadJournal::decode(
    std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  try {
    if (!json.is_object() || !json.at("version").is_string() || !json.at("files").is_object()) return std::nullopt;
    DownloadJournal journal;
    journal.version = json["version"].get<std::string>();
    for (const auto& [path, value] : json["files"].items()) {
      if (!value.is_object() || !value.at("verified").is_boolean()) return std::nullopt;
      Entry entry;
      entry.verified = value["verified"].get<bool>();
      entry.etag = optionalString(value, "etag");
      entry.etagHost = optionalString(value, "etagHost");
      // A tag that could not be sent back (a control character, an overlong one) is forgotten.
      if (entry.etag && !ModelFileTransfer::isWellFormedETag(*entry.etag)) {
        entry.etag.reset();
        entry.etagHost.reset();
      }
      journal.files[path] = std::move(entry);
    }
    return journal;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string FrameSearchModelInstaller::InstalledMarker::encode() const {
  return nlohmann::json{{"version", version}, {"totalBytes", totalBytes}, {"files", files}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<FrameSearchModelInstaller::InstalledMarker> FrameSearchModelInstaller::InstalledMarker::decode(
    std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  try {
    if (!json.is_object() || !json.at("version").is_string() || !json.at("totalBytes").is_number_integer() ||
        !json.at("files").is_array()) {
      return std::nullopt;
    }
    InstalledMarker marker;
    marker.version = json["version"].get<std::string>();
    marker.totalBytes = json["totalBytes"].get<std::int64_t>();
    for (const auto& file : json["files"]) {
      if (!file.is_string()) return std::nullopt;
      marker.files.push_back(file.get<std::string>());
    }
    return marker;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A folder's answer for the identities its files had when it was given.
struct FrameSearchModelInstaller::VerifiedFolder {
  fs::path folder;
  std::vector<std::optional<platform::ModelFileIdentity>> identities;
  bool verified = false;
};

// MARK: Construction

std::shared_ptr<FrameSearchModelInstaller> FrameSearchModelInstaller::create(asio::any_io_executor executor,
                                                                             Dependencies dependencies) {
  return std::shared_ptr<FrameSearchModelInstaller>(
      new FrameSearchModelInstaller(std::move(executor), std::move(dependencies)));
}

FrameSearchModelInstaller::FrameSearchModelInstaller(asio::any_io_executor executor, Dependencies dependencies)
    : strand_(asio::make_strand(std::move(executor))), dependencies_(std::move(dependencies)) {}

fs::path FrameSearchModelInstaller::defaultRoot() {
  return platform::paths::applicationSupport() / "Models" / "frame-search";
}

fs::path FrameSearchModelInstaller::defaultDataFolder() { return platform::paths::dataHome(); }

fs::path FrameSearchModelInstaller::stagingFolder() const {
  return dependencies_.root / ".partial" / dependencies_.catalog.version;
}

fs::path FrameSearchModelInstaller::installedFolder() const { return dependencies_.root / dependencies_.catalog.version; }

// MARK: Folder checks

bool FrameSearchModelInstaller::isRealFolderChain(const fs::path& folder) const {
  // The folders to check: those below the data folder when the target lies inside it, else the
  // root's own folders and those below it.
  const fs::path target = folder.lexically_normal();
  fs::path base = dependencies_.dataFolder.empty() ? fs::path() : dependencies_.dataFolder.lexically_normal();
  if (base.empty() || !platform::isInside(target, base)) base = dependencies_.root.lexically_normal().parent_path();
  fs::path at = base;
  const auto relative = target.lexically_relative(base);
  for (const auto& component : relative) {
    if (component.empty() || component == ".") continue;
    at /= component;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;  // nothing there yet: it will be made as a folder
      return false;
    }
    if (!S_ISDIR(st.st_mode)) return false;  // a link (lstat) or a file
  }
  return true;
}

void FrameSearchModelInstaller::requireRealFolders(const fs::path& folder) const {
  if (!isRealFolderChain(folder)) throw DownloadError::installFailed("a folder of the model's path is a link or a file");
}

// MARK: Static file operations

std::optional<fs::path> FrameSearchModelInstaller::completeInstall(const FrameSearchModelCatalog& catalog,
                                                                   const fs::path& folder) {
  if (catalog.files.empty()) return std::nullopt;
  std::optional<InstalledMarker> marker;
  try {
    marker = InstalledMarker::decode(platform::readRegularFileNoFollow(folder / markerFileName, smallFileLimit));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!marker || marker->version != catalog.version || marker->totalBytes != catalog.totalBytes()) return std::nullopt;
  if (marker->files.size() != catalog.files.size()) return std::nullopt;
  for (std::size_t i = 0; i < catalog.files.size(); ++i) {
    if (marker->files[i] != catalog.files[i].path) return std::nullopt;
  }
  for (const auto& file : catalog.files) {
    if (fileSize(folder / file.path) != file.size) return std::nullopt;
  }
  return folder;
}

std::optional<std::int64_t> FrameSearchModelInstaller::fileSize(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

std::optional<std::int64_t> FrameSearchModelInstaller::availableCapacity(const fs::path& location) {
  const auto bytes = platform::availableDiskBytes(location.lexically_normal());
  if (!bytes) return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*bytes, INT64_MAX));
}

void FrameSearchModelInstaller::removeIfPresent(const fs::path& path) { platform::removeTreeNoFollow(path); }

void FrameSearchModelInstaller::excludeFromBackup(const fs::path& folder) {
  try {
    platform::writeFileAtomically(folder / backupTagFileName, kBackupTag);
  } catch (const std::exception&) {
    log().debug("Model download: couldn't exclude the model folder from backups ({})",
                pub(platform::errorDomainAndCode(std::current_exception())));
  }
}

platform::Sha256 FrameSearchModelInstaller::hashPrefixNow(const fs::path& file, std::int64_t length) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw platform::FileError(platform::FileErrorCode::io, "The partial file could not be opened.", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw platform::FileError(platform::FileErrorCode::io, "The partial file is not a file.", EINVAL);
  }
  platform::Sha256 hasher;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(length, 1), 8 << 20)));
  std::int64_t remaining = length;
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw platform::FileError(platform::FileErrorCode::io, "The partial file could not be read.", errno);
    if (n == 0) throw platform::FileError(platform::FileErrorCode::io, "The partial file is shorter than recorded.", EIO);
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    remaining -= n;
  }
  return hasher;
}

// MARK: Installed and verified folders

std::optional<fs::path> FrameSearchModelInstaller::installedDirectory() const {
  if (const auto& override = dependencies_.developerOverrideDirectory) {
    std::error_code ec;
    if (fs::is_directory(*override, ec)) return *override;
  }
  const fs::path folder = installedFolder();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !isRealFolderChain(folder)) return std::nullopt;
  return completeInstall(dependencies_.catalog, folder);
}

std::optional<fs::path> FrameSearchModelInstaller::verifiedDirectory() {
  const auto folder = installedDirectory();
  if (!folder) return std::nullopt;
  std::vector<std::string> names;
  std::vector<std::optional<platform::ModelFileIdentity>> identities;
  for (const auto& file : dependencies_.catalog.files) {
    names.push_back(file.path);
    identities.push_back(platform::ModelFileIdentity::of(*folder / file.path));
  }
  identities.push_back(platform::ModelFileIdentity::of(*folder / platform::modelManifestFileName));
  {
    std::lock_guard lock(mutex_);
    if (verified_ && verified_->folder == *folder && verified_->identities == identities) {
      return verified_->verified ? folder : std::nullopt;
    }
  }
  const bool isOverride = dependencies_.developerOverrideDirectory && *folder == *dependencies_.developerOverrideDirectory;
  bool verified = std::all_of(identities.begin(), identities.end(), [](const auto& id) { return id.has_value(); }) &&
                  platform::isVerifiedModelFolder(*folder, platform::ModelFolderCheck::fullHash, names);
  if (verified && !isOverride) {
    // The manifest's digests must be the catalog's: a manifest rewritten beside other files proves
    // nothing.
    const auto manifest = platform::readModelManifest(*folder);
    for (const auto& file : dependencies_.catalog.files) {
      const bool matches = manifest && std::any_of(manifest->files.begin(), manifest->files.end(), [&](const auto& m) {
                             return m.path == file.path && m.sha256 == file.sha256 &&
                                    m.size == static_cast<std::uint64_t>(file.size);
                           });
      verified = verified && matches;
    }
  }
  // Identities read after the hash: a file rewritten while it was hashed is hashed again next time.
  std::vector<std::optional<platform::ModelFileIdentity>> after;
  for (const auto& name : names) after.push_back(platform::ModelFileIdentity::of(*folder / name));
  after.push_back(platform::ModelFileIdentity::of(*folder / platform::modelManifestFileName));
  if (after == identities) {
    std::lock_guard lock(mutex_);
    verified_ = std::make_shared<VerifiedFolder>(VerifiedFolder{*folder, identities, verified});
  } else {
    verified = false;
  }
  if (!verified) log().error("Model download: the installed model's files don't match their digests");
  return verified ? folder : std::nullopt;
}

// MARK: Measures and errors

std::int64_t FrameSearchModelInstaller::bytesAlreadyHere() const {
  std::int64_t bytes = 0;
  for (const auto& file : dependencies_.catalog.files) {
    bytes += std::min(file.size, fileSize(stagingFolder() / file.path).value_or(0));
  }
  return bytes;
}

DownloadError FrameSearchModelInstaller::storageFailure(const std::exception_ptr& error) const {
  if (FrameSearchModelFailures::isOutOfSpace(error)) {
    const std::int64_t needed = dependencies_.catalog.totalBytes() - bytesAlreadyHere() + freeSpaceMargin;
    const auto available = dependencies_.availableCapacity ? dependencies_.availableCapacity(dependencies_.root) : std::nullopt;
    return DownloadError::insufficientSpace(needed, available.value_or(0));
  }
  return DownloadError::installFailed(platform::errorDomainAndCode(error));
}

DownloadError FrameSearchModelInstaller::downloadError(const std::exception_ptr& error) const {
  try {
    std::rethrow_exception(error);
  } catch (const DownloadError& ours) {
    return ours;
  } catch (...) {
  }
  if (platform::isCancellation(error)) return DownloadError::cancelled();
  return storageFailure(error);
}

// MARK: Folder operations

FrameSearchModelInstaller::DownloadJournal FrameSearchModelInstaller::loadJournal() const {
  const auto& version = dependencies_.catalog.version;
  try {
    auto journal = DownloadJournal::decode(platform::readRegularFileNoFollow(stagingFolder() / journalFileName, smallFileLimit));
    if (journal && journal->version == version) return *journal;
  } catch (const std::exception&) {
  }
  return DownloadJournal{version, {}};
}

void FrameSearchModelInstaller::saveJournal(const DownloadJournal& journal) const {
  platform::writeFileAtomically(stagingFolder() / journalFileName, journal.encode());
}

void FrameSearchModelInstaller::prepareFolders() const {
  const fs::path staging = stagingFolder();
  const fs::path partial = dependencies_.root / ".partial";
  // Checked before any folder is made: a missing folder under a link would be made at its target.
  requireRealFolders(dependencies_.root);
  platform::makePrivateFolder(dependencies_.root, platform::LooseFolder::tighten);
  requireRealFolders(dependencies_.root);
  // The staging folders are ours alone: whatever else holds their names is taken away.
  platform::makeOwnFolder(partial);
  platform::makeOwnFolder(staging);
  excludeFromBackup(dependencies_.root);
  std::error_code ec;
  std::vector<std::string> others;
  for (const auto& entry : fs::directory_iterator(partial, ec)) {
    const auto name = entry.path().filename().string();
    if (name != dependencies_.catalog.version) others.push_back(name);
  }
  if (ec) return;
  for (const auto& name : others) {
    try {
      removeIfPresent(partial / name);
    } catch (const std::exception&) {
    }
  }
}

void FrameSearchModelInstaller::install() {
  const auto& catalog = dependencies_.catalog;
  const fs::path staging = stagingFolder();
  const fs::path installed = installedFolder();
  const fs::path& root = dependencies_.root;
  try {
    requireRealFolders(staging);
    for (const auto& file : catalog.files) {
      if (fileSize(staging / file.path) != file.size) throw DownloadError::installFailed("a checked file changed before the install");
    }
    InstalledMarker marker{catalog.version, catalog.totalBytes(), {}};
    platform::ModelManifest manifest{catalog.repository, catalog.revision, catalog.revision, {}};
    for (const auto& file : catalog.files) {
      marker.files.push_back(file.path);
      manifest.files.push_back({file.path, static_cast<std::uint64_t>(file.size), file.sha256, std::nullopt});
    }
    platform::writeModelManifest(staging, manifest);
    platform::writeFileAtomically(staging / markerFileName, marker.encode());
    try {
      removeIfPresent(staging / journalFileName);
    } catch (const std::exception&) {
    }
    std::optional<fs::path> trash;
    struct stat st {};
    if (::lstat(installed.c_str(), &st) == 0) {
      trash = root / (".trash-" + platform::randomUUID());
      platform::renameNoReplace(installed, *trash);
    }
    try {
      platform::renameNoReplace(staging, installed);
    } catch (...) {
      if (trash) {
        try {
          platform::renameNoReplace(*trash, installed);
        } catch (const std::exception&) {
        }
      }
      throw;
    }
    std::error_code ec;
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      const auto name = entry.path().filename().string();
      if (name != catalog.version) others.push_back(name);
    }
    if (!ec) {
      for (const auto& name : others) {
        try {
          removeIfPresent(root / name);
        } catch (const std::exception&) {
        }
      }
    }
    excludeFromBackup(root);
  } catch (const DownloadError&) {
    throw;
  } catch (...) {
    throw storageFailure(std::current_exception());
  }
}

// MARK: State

FrameSearchModelState FrameSearchModelInstaller::stateNow() const {
  const auto& catalog = dependencies_.catalog;
  const std::int64_t total = catalog.totalBytes();
  if (catalog.files.empty()) return FrameSearchModelState::unavailable();
  if (installedDirectory()) return FrameSearchModelState::installed(total);
  if (activeDownload_) {
    if (stopRequests_.load() == activeDownload_->stopsAtStart) {
      return FrameSearchModelState::downloading(activeDownload_->progress->received(), total);
    }
    if (removals_.load() == activeDownload_->removalsAtStart) {
      return FrameSearchModelState::paused(bytesAlreadyHere(), total, FrameModelDownloadPause::cancelled);
    }
  }
  if (lastStop_) {
    if (!lastStop_->paused) return FrameSearchModelState::failed(lastStop_->message, bytesAlreadyHere(), total);
    return FrameSearchModelState::paused(bytesAlreadyHere(), total, lastStop_->reason);
  }
  const std::int64_t here = bytesAlreadyHere();
  if (here > 0) return FrameSearchModelState::paused(here, total, FrameModelDownloadPause::interrupted);
  return FrameSearchModelState::notInstalled(total);
}

asio::awaitable<FrameSearchModelState> FrameSearchModelInstaller::state() {
  auto self = shared_from_this();
  auto read = [self]() -> asio::awaitable<FrameSearchModelState> { co_return self->stateNow(); };
  co_return co_await asio::co_spawn(strand_, std::move(read), asio::use_awaitable);
}

// MARK: Turns, stops and pauses

struct FrameSearchModelInstaller::Waiter {
  explicit Waiter(asio::strand<asio::any_io_executor>& strand)
      : timer(strand, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer timer;
  bool handed = false;
};

asio::awaitable<void> FrameSearchModelInstaller::takeTurn() {
  if (!turnIsTaken_) {
    turnIsTaken_ = true;
    co_return;
  }
  auto waiter = std::make_shared<Waiter>(strand_);
  waitingForTurn_.push_back(waiter);
  // A cancelled caller keeps waiting for its turn, then ends as cancelled.
  while (!waiter->handed) {
    asio::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<platform::ProcessFileLock> FrameSearchModelInstaller::lockAgainstOtherPrograms(const Context& context) {
  const fs::path& root = dependencies_.root;
  // Beside the model's folder, not in it: an install sweeps that folder and a removal deletes it.
  const fs::path lockFile = root.parent_path() / (root.filename().string() + ".download.lock");
  try {
    requireRealFolders(root.parent_path());
    platform::makePrivateFolder(root.parent_path(), platform::LooseFolder::tighten);
  } catch (const DownloadError&) {
    throw;
  } catch (...) {
    throw storageFailure(std::current_exception());
  }
  bool waited = false;
  for (;;) {
    std::optional<platform::ProcessFileLock> held;
    try {
      held = platform::ProcessFileLock::tryLock(lockFile);
    } catch (...) {
      throw storageFailure(std::current_exception());
    }
    if (held) co_return std::move(*held);
    if (!waited) log().info("Model download: another program is downloading the model; this one waits for it to end");
    waited = true;
    context.progress->update(bytesAlreadyHere());
    if (stopAsked(context)) throw DownloadError::cancelled();
    auto timer = std::make_shared<asio::steady_timer>(strand_, otherProgramPoll);
    retryWait_ = timer;
    asio::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    retryWait_.reset();
    if (stopAsked(context)) throw DownloadError::cancelled();
  }
}

void FrameSearchModelInstaller::giveUpTurn() {
  if (waitingForTurn_.empty()) {
    turnIsTaken_ = false;
    return;
  }
  auto next = waitingForTurn_.front();
  waitingForTurn_.pop_front();
  next->handed = true;
  next->timer.cancel();
}

bool FrameSearchModelInstaller::counterShowsStop(const Context& context) const {
  return stopRequests_.load() != context.stopsAtStart;
}

bool FrameSearchModelInstaller::stopAsked(const Context& context) const {
  return counterShowsStop(context) || (context.taskCancelled && context.taskCancelled());
}

asio::awaitable<void> FrameSearchModelInstaller::waitBeforeNextTry(const Context& context) {
  if (stopAsked(context)) throw DownloadError::cancelled();
  auto timer = std::make_shared<asio::steady_timer>(strand_, dependencies_.retryDelay);
  retryWait_ = timer;
  asio::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  retryWait_.reset();
  if (stopAsked(context)) throw DownloadError::cancelled();
}

void FrameSearchModelInstaller::cancel() {
  stopRequests_.fetch_add(1);
  std::shared_ptr<ModelFileTransfer> transfer;
  {
    std::lock_guard lock(mutex_);
    transfer = activeTransfer_;
  }
  if (transfer) transfer->cancel();
  asio::post(strand_, [self = shared_from_this()] {
    if (self->retryWait_) self->retryWait_->cancel();
  });
}

// MARK: Download

asio::awaitable<void> FrameSearchModelInstaller::download(bool allowsExpensiveNetwork,
                                                          std::function<void(FrameSearchModelState)> progress) {
  // Not a coroutine: the counters are read when the download is asked for, so that a cancel or a
  // removal that comes while it waits for the strand or its turn applies to it.
  Counters atStart{stopRequests_.load(), removals_.load()};
  auto self = shared_from_this();
  auto body = [self, allowsExpensiveNetwork, atStart, progress = std::move(progress)]() mutable -> asio::awaitable<void> {
    co_await self->downloadOnStrand(allowsExpensiveNetwork, std::move(progress), atStart);
  };
  return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

asio::awaitable<void> FrameSearchModelInstaller::downloadOnStrand(bool allowsExpensiveNetwork,
                                                                  std::function<void(FrameSearchModelState)> progress,
                                                                  Counters atStart) {
  // Cancellation is looked at where this code chooses, so that every path gives up its turn and
  // reports its end.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  const auto& catalog = dependencies_.catalog;
  const std::int64_t total = catalog.totalBytes();
  auto report = [&progress](const FrameSearchModelState& state) {
    if (progress) progress(state);
  };
  if (catalog.files.empty() || catalog.baseURLs.empty()) throw DownloadError::installFailed("no model to download in this build");
  if (installedDirectory()) {
    report(FrameSearchModelState::installed(total));
    co_return;
  }
  Context context;
  context.allowsExpensiveNetwork = allowsExpensiveNetwork;
  if (dependencies_.baseURLs) context.baseURLs = dependencies_.baseURLs();
  if (context.baseURLs.empty()) context.baseURLs = catalog.baseURLs;
  context.stopsAtStart = atStart.stops;
  context.removalsAtStart = atStart.removals;
  context.progress = std::make_shared<FrameSearchModelDownloadProgress>(total, progress);
  context.taskCancelled = [cancellation] { return cancellation.cancelled() != asio::cancellation_type::none; };

  co_await takeTurn();
  if (installedDirectory()) {
    report(FrameSearchModelState::installed(total));
    giveUpTurn();
    co_return;
  }
  activeDownload_ = context;
  lastStop_.reset();
  const auto started = std::chrono::steady_clock::now();
  std::exception_ptr failure;
  try {
    if (stopAsked(context)) throw DownloadError::cancelled();
    const auto held = co_await lockAgainstOtherPrograms(context);
    // The program this one waited for may have installed the model meanwhile.
    if (!installedDirectory()) co_await fetchAndInstall(context);
  } catch (...) {
    failure = std::current_exception();
  }
  activeDownload_.reset();
  if (!failure) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log().info("Model download: installed {} bytes in {} s", total, pub(fmt::format("{:.1f}", seconds)));
    report(FrameSearchModelState::installed(total));
    giveUpTurn();
    co_return;
  }
  const DownloadError error = downloadError(failure);
  if (removals_.load() == context.removalsAtStart) {
    switch (error.code()) {
      case DownloadError::Code::meteredNetwork: lastStop_ = StopOutcome{true, FrameModelDownloadPause::meteredNetwork, {}}; break;
      case DownloadError::Code::offline: lastStop_ = StopOutcome{true, FrameModelDownloadPause::offline, {}}; break;
      case DownloadError::Code::cancelled: lastStop_ = StopOutcome{true, FrameModelDownloadPause::cancelled, {}}; break;
      default: lastStop_ = StopOutcome{false, FrameModelDownloadPause::cancelled, error.what()}; break;
    }
  }
  log().notice("Model download: stopped ({})", pub(error.logCode()));
  report(stateNow());
  giveUpTurn();
  throw error;
}

asio::awaitable<void> FrameSearchModelInstaller::fetchAndInstall(Context& context) {
  const auto& catalog = dependencies_.catalog;
  const std::int64_t total = catalog.totalBytes();
  const std::int64_t here = bytesAlreadyHere();
  context.progress->update(here);
  const std::int64_t needed = total - here + freeSpaceMargin;
  const auto available = dependencies_.availableCapacity ? dependencies_.availableCapacity(dependencies_.root) : std::nullopt;
  if (available && *available < needed) throw DownloadError::insufficientSpace(needed, *available);
  log().info("Model download: starting with {} of {} bytes already here", here, total);
  try {
    prepareFolders();
  } catch (const DownloadError&) {
    throw;
  } catch (...) {
    throw storageFailure(std::current_exception());
  }
  // Read from the staging folder only once it is surely ours.
  auto journal = loadJournal();
  for (std::size_t i = 0; i < catalog.files.size(); ++i) {
    if (stopAsked(context)) throw DownloadError::cancelled();
    co_await fetch(catalog.files[i], static_cast<int>(i + 1), journal, context);
  }
  if (stopAsked(context)) throw DownloadError::cancelled();
  install();
  // The files were hashed as they arrived; the next verification hashes them once more for their
  // identities in place.
}

asio::awaitable<ModelFileTransfer::Completed> FrameSearchModelInstaller::runTransfer(
    const std::shared_ptr<ModelFileTransfer>& transfer, platform::HttpRequest request, const Context& context) {
  {
    std::lock_guard lock(mutex_);
    activeTransfer_ = transfer;
  }
  // A cancel that came before the transfer was reachable still stops it.
  if (counterShowsStop(context)) transfer->cancel();
  std::optional<platform::NetworkMonitor::ObserverId> observer;
  const auto& network = dependencies_.network;
  if (network && !context.allowsExpensiveNetwork) {
    std::weak_ptr<ModelFileTransfer> weak = transfer;
    observer = network->addObserver([weak](platform::NetworkStatus status) {
      if (!status.metered) return;
      if (auto running = weak.lock()) running->refuseMeteredNetwork();
    });
    if (network->currentStatus().metered) transfer->refuseMeteredNetwork();
  }
  std::optional<ModelFileTransfer::Completed> completed;
  std::exception_ptr error;
  try {
    completed = co_await transfer->run(*dependencies_.http, std::move(request));
  } catch (...) {
    error = std::current_exception();
  }
  if (observer) network->removeObserver(*observer);
  {
    std::lock_guard lock(mutex_);
    activeTransfer_.reset();
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(*completed);
}

// MARK: One file

// Which try of one file comes next: each base URL twice in turn; beside them, once each, a fetch
// from zero after damage and a start-over after an unusable resume, both on the current host.
class FrameSearchModelInstaller::FileTries {
 public:
  explicit FileTries(const std::vector<std::string>& baseURLs) {
    for (const auto& base : baseURLs) bases_.insert(bases_.end(), {base, base});
  }
  const std::string& base() const { return bases_[index_]; }
  int number() const { return static_cast<int>(index_) + 1; }
  bool isLast() const { return index_ + 1 >= bases_.size(); }
  void next() { ++index_; }
  // True the first time only.
  bool takeRefetch() { return std::exchange(refetchLeft_, false); }
  bool takeStartOver() { return std::exchange(startOverLeft_, false); }

 private:
  std::vector<std::string> bases_;
  std::size_t index_ = 0;
  bool refetchLeft_ = true;
  bool startOverLeft_ = true;
};

// One file's entry in the download journal, each change saved as it needs: a verified file at
// once (a failed save ends the fetch), a dropped file at once (a failed save is no matter), a tag
// with the next save.
class FrameSearchModelInstaller::FileJournal {
 public:
  FileJournal(const FrameSearchModelInstaller& installer, DownloadJournal& journal, std::string path)
      : installer_(installer), journal_(journal), path_(std::move(path)) {}

  // The entry says verified and the file still has its size; a file that changed since loses the
  // word (with the next save).
  bool stillVerified(std::optional<std::int64_t> sizeOnDisk, std::int64_t size) {
    const auto found = journal_.files.find(path_);
    if (found == journal_.files.end() || !found->second.verified) return false;
    if (sizeOnDisk == size) return true;
    found->second.verified = false;
    return false;
  }
  // The tag a resume may send: a strong one, received from the same host.
  std::optional<std::string> ifRange(const std::optional<std::string>& host) const {
    const auto found = journal_.files.find(path_);
    if (found == journal_.files.end()) return std::nullopt;
    const auto& known = found->second;
    if (!known.etag || known.etagHost != host || known.etag->starts_with("W/") ||
        !ModelFileTransfer::isWellFormedETag(*known.etag)) {
      return std::nullopt;
    }
    return known.etag;
  }
  void keepTag(const std::optional<std::string>& tag, const std::optional<std::string>& host) {
    if (!tag) return;
    auto& entry = journal_.files[path_];
    entry.etag = *tag;
    entry.etagHost = host;
  }
  void markVerified() {
    journal_.files[path_].verified = true;
    installer_.saveJournal(journal_);
  }
  void drop() {
    journal_.files.erase(path_);
    save();
  }
  void save() {
    try {
      installer_.saveJournal(journal_);
    } catch (const std::exception&) {
    }
  }

 private:
  const FrameSearchModelInstaller& installer_;
  DownloadJournal& journal_;
  const std::string path_;
};

// What one look at a whole file on disk, or one try of its transfer, came to.
struct FrameSearchModelInstaller::Attempt {
  enum class Kind {
    verified,      // the file is complete and hashes to its digest
    damaged,       // it is whole but wrong, or came with the wrong length: fetched once more
    cannotResume,  // the server would not continue the partial file: started over once
    failedTry,     // the try failed; the next one goes on
  };
  enum class Damage { onDisk, arrived, wrongLength };
  Kind kind = Kind::verified;
  Damage damage = Damage::onDisk;
  std::optional<DownloadError> error;  // damaged, failedTry: the fetch's end when no try is left
  int status = 0;                      // cannotResume
  std::string cause;                   // failedTry, cannotResume: the transfer error's domain and code

  static Attempt verified() { return Attempt(); }
  static Attempt damaged(Damage damage, DownloadError error) { return Attempt(Kind::damaged, std::move(error), damage); }
  static Attempt cannotResume(int status, std::string cause) {
    return Attempt(Kind::cannotResume, std::nullopt, Damage::onDisk, status, std::move(cause));
  }
  static Attempt failedTry(DownloadError error, std::string cause) {
    return Attempt(Kind::failedTry, std::move(error), Damage::onDisk, 0, std::move(cause));
  }

  Attempt() = default;
  explicit Attempt(Kind kind, std::optional<DownloadError> error, Damage damage = Damage::onDisk, int status = 0,
                   std::string cause = {})
      : kind(kind), damage(damage), error(std::move(error)), status(status), cause(std::move(cause)) {}
};

// One file's fetch: the file, where it lands, its tries and its journal entry.
struct FrameSearchModelInstaller::FileFetch {
  const FrameSearchModelCatalog::File& file;
  int number;  // from 1, of `count`
  int count;
  fs::path staging;
  std::int64_t others;  // the bytes of the other files on disk, part of every progress report
  FileTries tries;
  FileJournal entry;

  // The file goes, with its entry, to be fetched from zero.
  void drop(const Context& context) {
    removeIfPresent(staging);
    entry.drop();
    context.progress->update(others);
  }
};

asio::awaitable<void> FrameSearchModelInstaller::fetch(const FrameSearchModelCatalog::File& file, int number,
                                                       DownloadJournal& journal, Context& context) {
  const auto& catalog = dependencies_.catalog;
  FileFetch f{file, number, static_cast<int>(catalog.files.size()), stagingFolder() / file.path, 0,
              FileTries(context.baseURLs), FileJournal(*this, journal, file.path)};
  if (f.entry.stillVerified(fileSize(f.staging), file.size)) co_return;
  for (const auto& other : catalog.files) {
    if (other.path != file.path) f.others += std::min(other.size, fileSize(stagingFolder() / other.path).value_or(0));
  }

  if (counterShowsStop(context)) throw DownloadError::cancelled();
  for (;;) {
    if (context.taskCancelled && context.taskCancelled()) throw DownloadError::cancelled();
    const std::int64_t onDisk = measureStagingFile(f.staging, file.size);
    context.progress->update(f.others + onDisk);
    Attempt attempt;
    if (onDisk == file.size) {
      attempt = co_await checkOnDisk(f, context);
    } else {
      attempt = co_await tryOnce(f, onDisk, context);
    }
    using Kind = Attempt::Kind;
    // A second unusable resume of the file counts as a failed try.
    if (attempt.kind == Kind::cannotResume && !f.tries.takeStartOver()) {
      attempt = Attempt::failedTry(DownloadError::server(attempt.status, file.path), attempt.cause);
    }
    switch (attempt.kind) {
      case Kind::verified:
        f.entry.markVerified();
        if (onDisk == file.size) {
          log().debug("Model download: file {}/{} was already here", number, f.count);
        } else {
          log().debug("Model download: file {}/{} checked, {} bytes", number, f.count, file.size);
        }
        co_return;
      case Kind::damaged:
        f.drop(context);
        if (!f.tries.takeRefetch()) throw *attempt.error;
        switch (attempt.damage) {
          case Attempt::Damage::onDisk:
            log().notice("Model download: file {}/{} on disk is damaged, fetching it again", number, f.count);
            break;
          case Attempt::Damage::arrived:
            log().notice("Model download: file {}/{} arrived damaged ({}), fetching it again", number, f.count,
                         pub(attempt.error->logCode()));
            break;
          case Attempt::Damage::wrongLength:
            log().notice("Model download: file {}/{} came with the wrong length, fetching it again", number, f.count);
            break;
        }
        break;
      case Kind::cannotResume:
        f.drop(context);
        log().notice("Model download: file {}/{} can't resume (HTTP {}), starting it over", number, f.count,
                     attempt.status);
        break;
      case Kind::failedTry:
        if (f.tries.isLast()) {
          log().notice("Model download: file {}/{} failed on every try ({})", number, f.count, pub(attempt.cause));
          throw *attempt.error;
        }
        log().info("Model download: file {}/{} try {} failed ({}), trying again", number, f.count, f.tries.number(),
                   pub(attempt.cause));
        co_await waitBeforeNextTry(context);
        f.tries.next();
        break;
    }
    if (counterShowsStop(context)) throw DownloadError::cancelled();
  }
}

std::int64_t FrameSearchModelInstaller::measureStagingFile(const fs::path& staging, std::int64_t size) const {
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) return 0;
  // The staging folder is ours: whatever else holds the file's name (a planted link, above all)
  // is taken away, never followed, and the file is downloaded in its place.
  if (!S_ISREG(st.st_mode) || st.st_size > size) {
    removeIfPresent(staging);
    return 0;
  }
  return static_cast<std::int64_t>(st.st_size);
}

asio::awaitable<FrameSearchModelInstaller::Attempt> FrameSearchModelInstaller::checkOnDisk(const FileFetch& f,
                                                                                          const Context& context) {
  auto hash = [staging = f.staging, size = f.file.size] { return hashPrefixNow(staging, size).finishHex(); };
  const std::string digest = co_await platform::offload(std::move(hash));
  if (stopAsked(context)) throw DownloadError::cancelled();
  if (digest == f.file.sha256) co_return Attempt::verified();
  co_return Attempt::damaged(Attempt::Damage::onDisk, DownloadError::checksumMismatch(f.file.path));
}

asio::awaitable<FrameSearchModelInstaller::Attempt> FrameSearchModelInstaller::tryOnce(FileFetch& f, std::int64_t onDisk,
                                                                                      const Context& context) {
  const auto& file = f.file;
  const std::string url = f.tries.base() + platform::percentEncode(file.path, false);
  const auto host = platform::urlHost(url);
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.idleTimeout = 60;
  request.totalTimeout = 3600;
  request.maxRedirects = 5;
  request.headers.push_back({"Accept-Encoding", "identity"});
  if (onDisk > 0) {
    // The bytes kept are hashed by the transfer while the rest arrives.
    request.headers.push_back({"Range", "bytes=" + std::to_string(onDisk) + "-"});
    if (auto tag = f.entry.ifRange(host)) request.headers.push_back({"If-Range", *tag});
    log().info("Model download: file {}/{} resumes at {} bytes", f.number, f.count, onDisk);
  }

  auto progress = context.progress;
  auto transfer = ModelFileTransfer::create(
      f.staging, file.size, onDisk, [progress, others = f.others](std::int64_t inFile) { progress->update(others + inFile); },
      dependencies_.writer);
  std::optional<ModelFileTransfer::Completed> completed;
  std::exception_ptr transferError;
  try {
    completed = co_await runTransfer(transfer, std::move(request), context);
  } catch (...) {
    transferError = std::current_exception();
  }
  // The folder went with its journal: nothing of this try is written back.
  if (removals_.load() != context.removalsAtStart) throw DownloadError::cancelled();
  f.entry.keepTag(transfer->etag(), host);
  if (stopAsked(context)) {
    f.entry.save();
    throw DownloadError::cancelled();
  }

  if (completed) {
    if (completed->size == file.size && completed->sha256 == file.sha256) co_return Attempt::verified();
    co_return Attempt::damaged(Attempt::Damage::arrived, completed->size != file.size
                                                             ? DownloadError::sizeMismatch(file.path)
                                                             : DownloadError::checksumMismatch(file.path));
  }
  f.entry.save();
  using Kind = FrameSearchModelFailureKind::Kind;
  const auto kind = FrameSearchModelFailures::classify(transferError, context.allowsExpensiveNetwork);
  const std::string cause = platform::errorDomainAndCode(transferError);
  switch (kind.kind) {
    case Kind::serverFailure: break;
    case Kind::offline: co_return Attempt::failedTry(DownloadError::offline(), cause);
    case Kind::cannotResume: co_return Attempt::cannotResume(kind.status, cause);
    case Kind::wrongLength: co_return Attempt::damaged(Attempt::Damage::wrongLength, DownloadError::sizeMismatch(file.path));
    case Kind::storage: throw storageFailure(kind.storage);
    case Kind::cancelled: throw DownloadError::cancelled();
    case Kind::meteredNetwork: throw DownloadError::meteredNetwork();
  }
  co_return Attempt::failedTry(DownloadError::server(kind.status, file.path), cause);
}

// MARK: Removal

asio::awaitable<void> FrameSearchModelInstaller::remove() {
  auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<void> { co_await self->removeOnStrand(); };
  co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

asio::awaitable<void> FrameSearchModelInstaller::removeOnStrand() {
  stopRequests_.fetch_add(1);
  removals_.fetch_add(1);
  std::shared_ptr<ModelFileTransfer> transfer;
  {
    std::lock_guard lock(mutex_);
    transfer = activeTransfer_;
  }
  if (transfer) transfer->cancel();
  if (retryWait_) retryWait_->cancel();
  lastStop_.reset();
  const fs::path& root = dependencies_.root;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) co_return;
    throw platform::FileError(platform::FileErrorCode::io, "The model folder could not be inspected.", errno);
  }
  // Through a linked folder above the root the deletion would reach someone else's folder.
  if (!isRealFolderChain(root.parent_path())) {
    throw platform::FileError(platform::FileErrorCode::permissionDenied, "A folder above the model folder is a link.",
                              ELOOP);
  }
  platform::removeTreeNoFollow(root);
  {
    std::lock_guard lock(mutex_);
    verified_.reset();
  }
  log().info("Model download: removed the model folder");
}

}  // namespace murmory::ai
