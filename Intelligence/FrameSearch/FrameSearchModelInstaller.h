#pragma once
// The one owner of the visual search model on this machine: what state it is in, its download
// with resume and checks (file by file, each host tried twice, a damaged file fetched once more, an
// unusable resume started over once), its install, a cancel and its removal. Downloads take turns,
// first come first served. A cancel or a removal never waits for a running download: it raises a
// counter that the download checks at each step, stops the running HTTP transfer and cuts short the
// pause between tries, and the download then ends by itself with `cancelled`.
//
// The model lives under its root: root/".partial"/<version>/ (the staging folder, with the download
// journal ".download-state.json"), root/<version>/ (the installed folder, with its marker
// ".installed.json" and the folder manifest), and briefly root/".trash-<UUID>" during an install.
// The root and every folder between the data folder and it must be real folders: a link or a file
// in their place makes a download fail with installFailed, and no listing or deletion ever passes
// through a link, so nothing outside the root is written, cut or deleted. Inside the staging folder,
// which is ours, anything at a file's name that is not a regular file (a link) is removed as it is
// and the file downloaded in its place.
//
// The installer is an actor: state(), download() and remove() run on its own strand, between the
// suspension points of a running download; cancel(), installedDirectory() and verifiedDirectory()
// may be called from any thread.
#include <asio.hpp>


#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/FrameSearch/FrameSearchModelCatalog.h"
#include "Intelligence/FrameSearch/FrameSearchModelDownloadError.h"
#include "Intelligence/FrameSearch/FrameSearchServing.h"
#include "Intelligence/FrameSearch/ModelFileTransfer.h"
#include "Platform/FileUtil.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/NetworkMonitor.h"
#include "Platform/Runtime/Sha256.h"

namespace murmory::ai {

// Byte counts of one download turned into `downloading` states, at most one per whole percent
// (the first always). Safe from any thread; `report` is called outside the lock.
class FrameSearchModelDownloadProgress {
 public:
  FrameSearchModelDownloadProgress(std::int64_t totalBytes, std::function<void(FrameSearchModelState)> report)
      : totalBytes_(totalBytes), report_(std::move(report)) {}
  void update(std::int64_t receivedBytes);
  std::int64_t received() const;
  std::int64_t totalBytes() const { return totalBytes_; }

 private:
  const std::int64_t totalBytes_;
  const std::function<void(FrameSearchModelState)> report_;
  mutable std::mutex mutex_;
  std::int64_t received_ = 0;                   // REQUIRES: mutex_ held
  std::optional<std::int64_t> reportedPercent_;  // REQUIRES: mutex_ held
};

class FrameSearchModelInstaller : public std::enable_shared_from_this<FrameSearchModelInstaller> {
 public:
  // What makes resuming possible: per catalog file, the last accepted ETag, the host that sent it
  // and whether the file lies complete and checked in the staging folder.
  struct DownloadJournal {
    struct Entry {
      std::optional<std::string> etag;
      std::optional<std::string> etagHost;
      bool verified = false;
      bool operator==(const Entry&) const = default;
    };
    std::string version;
    std::map<std::string, Entry> files;
    bool operator==(const DownloadJournal&) const = default;

    std::string encode() const;
    // None for text that is not a journal ("version", "files" and each entry's "verified" are
    // required); an ETag that is not well formed is dropped with its host.
    static std::optional<DownloadJournal> decode(std::string_view text);
  };

  // Written last into the staging folder, so it arrives with the files in one move.
  struct InstalledMarker {
    std::string version;
    std::int64_t totalBytes = 0;
    std::vector<std::string> files;
    bool operator==(const InstalledMarker&) const = default;

    std::string encode() const;
    static std::optional<InstalledMarker> decode(std::string_view text);
  };

  struct Dependencies {
    FrameSearchModelCatalog catalog;
    // Where the catalog's files are downloaded from, asked as each download starts, so that an
    // address changed meanwhile applies to it; none, or an empty answer: the catalog's own.
    std::function<std::vector<std::string>()> baseURLs;
    std::filesystem::path root = defaultRoot();
    // Every folder from below this one down to the root must be a real folder.
    std::filesystem::path dataFolder = defaultDataFolder();
    std::shared_ptr<platform::HttpClient> http;
    // Whether the path is metered (optional): without allowsExpensiveNetwork a metered path fails a
    // try before it is sent and stops a running transfer.
    std::shared_ptr<platform::NetworkMonitor> network;
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> availableCapacity =
        &FrameSearchModelInstaller::availableCapacity;
    // A folder used in place of the installed one; none in normal use.
    std::optional<std::filesystem::path> developerOverrideDirectory;
    std::chrono::steady_clock::duration retryDelay = std::chrono::seconds(2);
    ModelFileTransfer::Writer writer;  // how transfers write; tests fill the disk with it
  };

  static constexpr std::string_view journalFileName = ".download-state.json";
  static constexpr std::string_view markerFileName = ".installed.json";
  static constexpr std::string_view backupTagFileName = "CACHEDIR.TAG";
  static constexpr std::int64_t freeSpaceMargin = 200'000'000;
  static constexpr std::uint64_t smallFileLimit = 64 * 1024;  // journal and marker reads

  // `executor`: the installer's work runs on a strand of it (the worker pool in the application).
  static std::shared_ptr<FrameSearchModelInstaller> create(asio::any_io_executor executor, Dependencies dependencies);
  FrameSearchModelInstaller(const FrameSearchModelInstaller&) = delete;
  FrameSearchModelInstaller& operator=(const FrameSearchModelInstaller&) = delete;

  asio::awaitable<FrameSearchModelState> state();
  // Downloads and installs the catalog, or reports `installed` at once when it is. `progress`
  // receives every state the download passes through, from any thread, ending with exactly one
  // final report (installed, or the state after a failure). Throws FrameSearchModelDownloadError.
  asio::awaitable<void> download(bool allowsExpensiveNetwork, std::function<void(FrameSearchModelState)> progress);
  // Asks every download that began before it to stop. Returns at once.
  void cancel();
  // Stops every download and deletes the root (a link at the root: the link). Throws FileError when
  // it cannot, or when a folder above the root is a link.
  asio::awaitable<void> remove();

  // The folder to load the model from: the override when it is a folder, else the installed
  // folder when it holds a complete, marked install (sizes, not digests). Cheap; from any thread.
  std::optional<std::filesystem::path> installedDirectory() const;
  // installedDirectory(), but only once every catalog file in it hashed to the folder manifest's
  // digest (and, for an installed folder, the catalog's) for the file's current identity (device,
  // inode, size, change and modification times); a rewritten file is hashed again. Hashes on the
  // calling thread when the identities are new; from any thread.
  std::optional<std::filesystem::path> verifiedDirectory();

  const FrameSearchModelCatalog& catalog() const { return dependencies_.catalog; }
  const std::filesystem::path& root() const { return dependencies_.root; }
  std::filesystem::path stagingFolder() const;
  std::filesystem::path installedFolder() const;

  // The sum over the catalog's files of the smaller of their size and what the staging folder
  // holds of them (regular files only).
  std::int64_t bytesAlreadyHere() const;
  // A full disk as insufficientSpace (with the needed bytes of the free-space rule), any other
  // error as installFailed with its domain and code.
  FrameSearchModelDownloadError storageFailure(const std::exception_ptr& error) const;
  // Ours unchanged, a cancellation as cancelled, anything else storageFailure.
  FrameSearchModelDownloadError downloadError(const std::exception_ptr& error) const;

  // $XDG_DATA_HOME/Murmory/Models/frame-search, and $XDG_DATA_HOME.
  static std::filesystem::path defaultRoot();
  static std::filesystem::path defaultDataFolder();
  // `folder` when it holds a marker of this catalog (version, total, paths in order) and each file
  // as a regular file of exactly its size; none otherwise. Reads no file's contents.
  static std::optional<std::filesystem::path> completeInstall(const FrameSearchModelCatalog& catalog,
                                                              const std::filesystem::path& folder);
  // The size of a regular file (a link is not followed); none for anything else.
  static std::optional<std::int64_t> fileSize(const std::filesystem::path& path);
  // The free bytes of the volume that holds the location, or would (nearest existing ancestor).
  static std::optional<std::int64_t> availableCapacity(const std::filesystem::path& location);
  // Deletes the item without following links; a missing item is no error.
  static void removeIfPresent(const std::filesystem::path& path);
  // Marks the folder as a cache that backups leave out (CACHEDIR.TAG); never fails to the caller.
  static void excludeFromBackup(const std::filesystem::path& folder);
  // A SHA-256 state fed with the first `length` bytes of a regular file (never through a link),
  // read in 8 MiB blocks. Throws FileError, io when the file is shorter.
  static platform::Sha256 hashPrefixNow(const std::filesystem::path& file, std::int64_t length);

  // The folder operations of a download, on the installer's strand (public for their tests).
  DownloadJournal loadJournal() const;
  void saveJournal(const DownloadJournal& journal) const;
  void prepareFolders() const;
  void install();

 private:
  struct Context {
    bool allowsExpensiveNetwork = false;
    std::vector<std::string> baseURLs;  // this download's hosts, in the order they are tried
    std::int64_t stopsAtStart = 0;
    std::int64_t removalsAtStart = 0;
    std::shared_ptr<FrameSearchModelDownloadProgress> progress;
    std::function<bool()> taskCancelled;
  };
  struct StopOutcome {
    bool paused = true;
    FrameModelDownloadPause reason = FrameModelDownloadPause::cancelled;
    std::string message;  // failed
  };
  struct Counters {
    std::int64_t stops = 0;
    std::int64_t removals = 0;
  };
  struct Waiter;
  struct VerifiedFolder;

  FrameSearchModelInstaller(asio::any_io_executor executor, Dependencies dependencies);

  FrameSearchModelState stateNow() const;  // on the strand
  asio::awaitable<void> downloadOnStrand(bool allowsExpensiveNetwork, std::function<void(FrameSearchModelState)> progress,
                                         Counters atStart);
  asio::awaitable<void> fetchAndInstall(Context& context);
  class FileTries;
  class FileJournal;
  struct Attempt;
  struct FileFetch;
  // One catalog file into the staging folder, checked against the catalog: tries, resumes, a
  // damaged file fetched once more, all as FileTries allows.
  asio::awaitable<void> fetch(const FrameSearchModelCatalog::File& file, int number, DownloadJournal& journal,
                              Context& context);
  // The size of what lies at the file's staging name, once anything there that cannot be resumed
  // (too long, or no regular file) is removed.
  std::int64_t measureStagingFile(const std::filesystem::path& staging, std::int64_t size) const;
  asio::awaitable<Attempt> checkOnDisk(const FileFetch& fetch, const Context& context);
  asio::awaitable<Attempt> tryOnce(FileFetch& fetch, std::int64_t onDisk, const Context& context);
  asio::awaitable<ModelFileTransfer::Completed> runTransfer(const std::shared_ptr<ModelFileTransfer>& transfer,
                                                            platform::HttpRequest request, const Context& context);
  asio::awaitable<void> waitBeforeNextTry(const Context& context);
  asio::awaitable<void> takeTurn();
  void giveUpTurn();
  // The lock every program downloading this model holds while it does: waits while another holds
  // it (a second `murmory search-model install`), reporting what that one has fetched.
  asio::awaitable<platform::ProcessFileLock> lockAgainstOtherPrograms(const Context& context);
  asio::awaitable<void> removeOnStrand();

  bool stopAsked(const Context& context) const;
  bool counterShowsStop(const Context& context) const;
  // REQUIRES: a folder from below the data folder down to `folder` exists as a link or a file.
  void requireRealFolders(const std::filesystem::path& folder) const;
  bool isRealFolderChain(const std::filesystem::path& folder) const;

  asio::strand<asio::any_io_executor> strand_;
  const Dependencies dependencies_;
  std::atomic<std::int64_t> stopRequests_{0};
  std::atomic<std::int64_t> removals_{0};

  // On the strand only.
  bool turnIsTaken_ = false;
  std::deque<std::shared_ptr<Waiter>> waitingForTurn_;
  std::shared_ptr<asio::steady_timer> retryWait_;
  std::optional<Context> activeDownload_;
  std::optional<StopOutcome> lastStop_;

  mutable std::mutex mutex_;
  std::shared_ptr<ModelFileTransfer> activeTransfer_;  // REQUIRES: mutex_ held
  std::shared_ptr<VerifiedFolder> verified_;           // REQUIRES: mutex_ held
};

}  // namespace murmory::ai
