#pragma once
// The hub files the product downloads, each at a fixed commit with the size and SHA-256 it must
// have before it is renamed into place. A download names a commit, never a branch: a re-upload
// under a branch could otherwise change the bytes the product trusts. A size or digest nobody
// could confirm stays unknown; such a file's digest is recorded when it first arrives (the hub
// client's manifest). A repository without a known commit is fetched at the commit its branch
// names the first time, and at that recorded commit from then on. Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/HubClient.h"

namespace murmory::ai {

struct PinnedModelFile {
  std::string file;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> sha256;
};

struct PinnedRepository {
  std::string repository;  // "org/name"
  std::string commit;
  std::vector<PinnedModelFile> files;
};

class ModelPins {
 public:
  explicit ModelPins(std::vector<PinnedRepository> repositories);
  static const ModelPins standard;

  // The commit a repository is fetched at; none for a repository this table does not pin.
  std::optional<std::string> commit(std::string_view repository) const;
  // What the hub client holds `files` of `repository` to: each listed file with what is known of it.
  std::vector<platform::HubFilePin> filePins(std::string_view repository, const std::vector<std::string>& files) const;
  const PinnedModelFile* file(std::string_view repository, std::string_view file) const;
  const std::vector<PinnedRepository>& repositories() const { return repositories_; }

 private:
  const PinnedRepository* find(std::string_view repository) const;
  std::vector<PinnedRepository> repositories_;
};

}  // namespace murmory::ai
