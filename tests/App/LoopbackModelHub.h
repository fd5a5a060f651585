#pragma once
// A model hub on loopback for the speech-model tests: repositories at one commit each, listed and
// served as the hub does (listing with sizes and digests, files by commit with Range), with the
// faults the tests need: a refused listing, a corrupted file, a file that stalls half way.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/ModelPins.h"
#include "Platform/Runtime/Sha256.h"
#include "PlatformRuntime/LoopbackServer.h"

namespace murmory::testing {

class LoopbackModelHub {
 public:
  struct File {
    std::optional<std::string> content;  // none: listed only (the test placed it already)
    std::uint64_t size = 0;
    std::string sha256;
  };

  LoopbackModelHub() {
    auto& r = server_.routes();
    r.Get(R"(/api/models/([^/]+/[^/]+)/revision/([^/]+))", [this](const httplib::Request& q, httplib::Response& a) {
      std::lock_guard lock(mutex_);
      const std::string repository = q.matches[1];
      const std::string revision = q.matches[2];
      if (listingStatus_ != 200) {
        a.status = listingStatus_;
        return;
      }
      auto it = repositories_.find(repository);
      if (it == repositories_.end() || (revision != it->second.commit && revision != "main")) {
        a.status = 404;
        return;
      }
      nlohmann::json siblings = nlohmann::json::array();
      for (const auto& [name, file] : it->second.files) {
        siblings.push_back({{"rfilename", name}, {"size", 134}, {"lfs", {{"sha256", file.sha256}, {"size", file.size}}}});
      }
      a.set_content(nlohmann::json{{"sha", it->second.commit}, {"siblings", siblings}}.dump(), "application/json");
    });
    r.Get(R"(/([^/]+/[^/]+)/resolve/([0-9a-f]{40})/(.+))", [this](const httplib::Request& q, httplib::Response& a) {
      std::string content;
      std::size_t stallAt = 0;
      {
        std::lock_guard lock(mutex_);
        auto repository = repositories_.find(q.matches[1]);
        if (repository == repositories_.end() || repository->second.commit != q.matches[2].str()) {
          a.status = 404;
          return;
        }
        auto file = repository->second.files.find(q.matches[3]);
        if (file == repository->second.files.end() || !file->second.content) {
          a.status = 404;
          return;
        }
        content = *file->second.content;
        if (corrupt_ == file->first) content[content.size() / 2] ^= 1;
        if (stallFile_ == file->first) stallAt = stallAfter_;
        ranges_.push_back(q.get_header_value("Range"));
      }
      std::size_t offset = 0;
      a.status = 200;
      if (const std::string range = q.get_header_value("Range"); !range.empty()) {
        offset = std::stoul(range.substr(6));
        a.status = 206;
        a.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(content.size() - 1) + "/" +
                                          std::to_string(content.size()));
      }
      auto body = std::make_shared<std::string>(content.substr(offset));
      const std::size_t stall = stallAt > offset ? stallAt - offset : 0;
      // Chunked: the server would otherwise apply the Range to the body once more.
      a.set_chunked_content_provider("application/octet-stream", [this, body, stall](std::size_t at, httplib::DataSink& sink) {
        if (at >= body->size()) {
          sink.done();
          return true;
        }
        if (stall > 0 && at >= stall) {
          stalled_ = true;
          gate_.wait();  // then the rest follows
        }
        const std::size_t end = stall > 0 && at < stall ? std::min(stall, body->size()) : body->size();
        const std::size_t count = std::min<std::size_t>(end - at, 65536);
        served_ += count;
        return sink.write(body->data() + at, count);
      });
    });
    server_.start();
  }
  ~LoopbackModelHub() {
    gate_.open();
    server_.stop();
  }

  std::string endpoint() const { return server_.url(""); }

  // A repository at `commit`.
  void add(const std::string& repository, const std::string& commit, const std::string& name, const std::string& content) {
    std::lock_guard lock(mutex_);
    auto& r = repositories_[repository];
    r.commit = commit;
    r.files[name] = {content, content.size(), platform::Sha256::hex(content)};
  }
  // A file only listed, with the size and digest given: one the test has placed on disk already.
  void list(const std::string& repository, const std::string& commit, const std::string& name, std::uint64_t size,
            const std::string& sha256) {
    std::lock_guard lock(mutex_);
    auto& r = repositories_[repository];
    r.commit = commit;
    r.files[name] = {std::nullopt, size, sha256};
  }

  // Pins of everything served: each repository's commit, each file's size and digest.
  ai::ModelPins pins() const {
    std::lock_guard lock(mutex_);
    std::vector<ai::PinnedRepository> repositories;
    for (const auto& [name, r] : repositories_) {
      ai::PinnedRepository pinned{name, r.commit, {}};
      for (const auto& [file, f] : r.files) pinned.files.push_back({file, f.size, f.sha256});
      repositories.push_back(std::move(pinned));
    }
    return ai::ModelPins(std::move(repositories));
  }

  void refuseListings(int status) { listingStatus_ = status; }
  void corrupt(const std::string& name) {
    std::lock_guard lock(mutex_);
    corrupt_ = name;
  }
  // `name` stops after `bytes` and holds the connection until released, then sends the rest.
  void stall(const std::string& name, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    stallFile_ = name;
    stallAfter_ = bytes;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      stallFile_.clear();
    }
    gate_.open();
  }
  bool stalled() const { return stalled_; }
  std::size_t bytesServed() const { return served_; }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  struct Repository {
    std::string commit;
    std::map<std::string, File> files;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Repository> repositories_;
  std::string corrupt_;
  std::string stallFile_;
  std::size_t stallAfter_ = 0;
  std::vector<std::string> ranges_;
  std::atomic<int> listingStatus_{200};
  std::atomic<bool> stalled_{false};
  std::atomic<std::size_t> served_{0};
  Gate gate_;
  LoopbackServer server_;  // last: stopped before what its handlers use goes
};

}  // namespace murmory::testing
