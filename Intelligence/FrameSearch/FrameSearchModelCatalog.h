#pragma once
// What the visual search model is: its version, where its files are downloaded from, every file
// with its exact size and SHA-256, and the length of its vectors. The installer, the per-file fetch
// and the model folder read all they need of the model from one catalog. A plain value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/ServiceEndpoints.h"

namespace murmory::ai {

struct FrameSearchModelCatalog {
  struct File {
    std::string path;  // a plain file name in the model folder, and below a base URL
    std::int64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
    bool operator==(const File&) const = default;
  };

  std::string version;
  std::vector<std::string> baseURLs;  // tried in order; each ends with "/"
  std::vector<File> files;            // in download order
  std::int64_t dimension = 0;
  // The hub repository and commit the files are published at, recorded in the installed folder's
  // manifest.
  std::string repository;
  std::string revision;

  std::int64_t totalBytes() const;
  // The total in decimal megabytes or gigabytes: "865 MB", "1.3 GB".
  std::string sizeString() const;
  // "eg2-mlx:" + version + ":t" + softTokens: the id stored frame vectors of this model carry.
  std::string embeddingModelID(std::int64_t softTokens) const;
  bool operator==(const FrameSearchModelCatalog&) const = default;

  // The pinned model, from the model host (when one is set) and then the hub, at its commit.
  static FrameSearchModelCatalog current(const platform::ServiceEndpoints& endpoints = platform::ServiceEndpoints::standard);
  // A catalog given as JSON ({"version", "baseURLs", "files": [{"path", "size", "sha256"}],
  // "dimension", "repository", "revision"}): a developer's or a test's own model host and files.
  // Text that is no such object gives a catalog without files.
  static FrameSearchModelCatalog fromJSON(std::string_view text);
  // The catalog itself when every file has a plain, unique, safe name (not starting with "."), a
  // size and a well-formed digest, the sizes fit their sum, and every base URL is one the HTTP
  // client fetches (https, or http to loopback); otherwise the same catalog without files, which
  // the installer reports as unavailable.
  FrameSearchModelCatalog validated() const;
};

}  // namespace murmory::ai
