#pragma once
// The model hub (Hugging Face's protocol): a repository's listing at a revision and verified
// downloads of its files. Each file lands in "<name>.part", resumed with Range across attempts,
// is fsynced, checked against the listing's size and digest and only then renamed into place;
// the folder's manifest of verified files follows, and the revision marker comes last, so that a
// folder with a marker was completely downloaded. A cancelled or failed download keeps the .part
// of the file it was on (a refused one is removed), never a partial file under its real name.
//
// Safe for concurrent use from any thread; two downloads into one folder at once are the caller's
// to prevent. Arguments are taken by value because the returned awaitables may start after the
// caller's temporaries are gone; the client itself must outlive them.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/ServiceEndpoints.h"

namespace murmory::platform {

enum class HubErrorCode {
  authorizationRequired,  // the hub answered 401 or 403 (gated or private repository)
  notConnected,           // no network path and the hub could not be reached
  invalidRepository,      // the repository id or revision is not one the hub could name
  invalidListing,         // the listing is not the hub's JSON, or lacks sizes or the commit
  invalidFileName,        // a listed name is absolute or holds "..", a backslash or NUL
  sizeMismatch,           // the body is longer (or the file other) than the listing's size
  hashMismatch,           // the file's digest is not the listing's
  badRange,               // a resumed reply covers other bytes than asked for
  fileSystem,             // the file could not be written, synced or renamed
  pinMismatch,            // the hub's file is not the pinned one (size, digest), or is missing
  insufficientStorage,    // the volume lacks room for the file and the margin, or filled up
  connectionClosed,       // the host ended a file's transfer before the whole file arrived
  noAnswer,               // the host sent nothing for the HTTP client's idle limit
};

class HubError : public TypedError<HubErrorCode> {
 public:
  using TypedError::TypedError;
};

struct HubClientConfiguration {
  std::string endpoint = ServiceEndpoints{}.hubEndpoint;
  int maxRedirects = 5;                 // file downloads only (to the hub's storage hosts)
  double progressInterval = 1.0;        // seconds between progress reports while bytes flow
  // A model file may take hours on a slow line; only silence (the HTTP client's idle limit) or
  // this ends it.
  double fileTotalTimeout = 24 * 3600;
  std::size_t maxListingBytes = 32u << 20;
  // Free space a file must leave on its volume once written, checked before it starts.
  std::uint64_t freeSpaceMargin = 64u << 20;
  std::string revisionMarkerFileName = ".revision";

  static const HubClientConfiguration standard;
};

struct HubListing {
  std::string commit;  // the commit the revision resolved to
  std::vector<ModelManifestFile> files;
};

// What a file must be, known before the hub is asked: its size and SHA-256, either of which may be
// unknown. A file whose digest nobody knew beforehand has it recorded in the manifest when it first
// arrives, and a later download of the same commit must match it.
struct HubFilePin {
  std::string path;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
};

struct HubProgress {
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;
};

class HubClient {
 public:
  // `token` (optional) is sent to the hub itself, never to a host it redirects to.
  HubClient(std::shared_ptr<HttpClient> http, HubClientConfiguration configuration = HubClientConfiguration::standard,
            std::optional<std::string> token = std::nullopt);

  // The files of `repository` ("org/name") at `revision` (a branch, tag or commit). Throws
  // HubError or UrlError (other statuses as UrlError::forStatus).
  asio::awaitable<HubListing> listing(std::string repository, std::string revision);

  // Downloads the files whose names match one of `globs` (fnmatch; all files when empty) into
  // `folder`, then writes the manifest (with each file's SHA-256) and the revision marker (holding
  // `revision`). A host that cuts a file short or falls silent is named as such (connectionClosed
  // with how much of the file came, noAnswer with the limit), never as the user's network. Every
  // listed name is checked before anything is written (names ending in ".part"
  // or naming the manifest or marker are refused too, as they would collide with ours). A revision
  // that is a commit must resolve to itself. Each of `pins` must be among the selected files and
  // agree with the listing; a file is renamed into place only once its size and digest are those
  // of its pin, else of the listing. Before a file starts, its volume must have room for the rest
  // of it plus the margin. Files already verified by the folder's manifest at the same digest are
  // kept. `progress` may be called on any thread. Throws HubError or UrlError; cancellation ends
  // it with UrlError::cancelled.
  asio::awaitable<void> download(std::string repository, std::string revision,
                                 std::vector<std::string> globs, std::filesystem::path folder,
                                 std::function<void(HubProgress)> progress = {}, std::vector<HubFilePin> pins = {});

  const HubClientConfiguration& configuration() const { return configuration_; }

 private:
  asio::awaitable<HubListing> listingUnmapped(std::string repository, std::string revision);
  asio::awaitable<void> downloadUnmapped(std::string repository, std::string revision,
                                         std::vector<std::string> globs, std::filesystem::path folder,
                                         std::function<void(HubProgress)> progress, std::vector<HubFilePin> pins);
  struct ProgressState;
  // Returns the file's SHA-256.
  asio::awaitable<std::string> downloadFile(const std::string& repository, const std::string& commit,
                                            const ModelManifestFile& file, const std::filesystem::path& folder,
                                            ProgressState& progress);

  std::shared_ptr<HttpClient> http_;
  HubClientConfiguration configuration_;
  std::optional<std::string> token_;
};

// True for "org/name" (or "name") made of letters, digits, '-', '_' and '.', without "..".
bool isValidHubRepositoryId(std::string_view repository);

}  // namespace murmory::platform
