#pragma once
// Library moments for the desktop's search, after the recordings it finds by their items: the
// first moments of a library search whose answer comes in time, each named by the id
// "moment:<recording id>:<whole seconds>", with a picture of the frame for frame and screen
// moments. A search that takes longer goes on, and its answer serves the next call for the same
// words, so a shell that asks again soon gets it.
//
// Thread-safe. Calls block (up to the wait for a search, and while a picture is decoded); the
// searches themselves run on the executor given.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Intelligence/FrameSearch/FrameSearchServing.h"
#include "Intelligence/Search/UnifiedSearchEngine.h"

namespace murmory::app {

class DesktopMomentSearch {
 public:
  static constexpr std::size_t maxMoments = 5;

  struct Dependencies {
    std::shared_ptr<ai::UnifiedSearchEngine> engine;
    std::shared_ptr<db::DatabaseManager> database;  // titles, video files and lead times
    std::shared_ptr<ai::FrameThumbnailLoading> thumbnails;
    asio::any_io_executor executor;
    // How long a call waits for its search's answer.
    std::chrono::milliseconds wait{300};
    // Whether the library may be shown in the desktop's search now (AI Apps, as for the recordings'
    // items); none: always.
    std::function<bool()> isEnabled;
  };

  struct MomentId {
    std::int64_t recordingId = 0;
    std::int64_t seconds = 0;
    bool operator==(const MomentId&) const = default;
  };
  // "moment:<id>:<seconds>"; negative seconds count as 0.
  static std::string idText(std::int64_t recordingId, double seconds);
  // The moment an id names: "moment:", a recording id above 0, ":", whole seconds, both in ASCII
  // digits without sign, blank or leading zero, each within 64 bits; anything else is none.
  static std::optional<MomentId> parseId(std::string_view id);

  // A picture as the desktop's search shows it: 8-bit RGB rows without padding.
  struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
  };
  struct Meta {
    std::string id;
    std::string name;         // the recording's title
    std::string description;  // the moment's time, source and words
    std::optional<Icon> icon;
  };

  explicit DesktopMomentSearch(Dependencies dependencies);
  DesktopMomentSearch(const DesktopMomentSearch&) = delete;
  DesktopMomentSearch& operator=(const DesktopMomentSearch&) = delete;

  // The ids of the first moments of the search for `terms` (joined by blanks), best first, once
  // per id; none when the answer did not come within the wait (it is kept for the next call with
  // the same terms), the terms are blank, the search failed or the library may not be shown.
  std::vector<std::string> momentIds(const std::vector<std::string>& terms);
  // The description of a moment id; an id this search has not given is described by its
  // recording alone. None for an id that is no moment, whose recording is gone, or while the
  // library may not be shown.
  std::optional<Meta> meta(const std::string& id);

 private:
  struct Pending {
    std::string query;
    std::shared_future<ai::UnifiedSearchResults> answer;
  };
  bool isEnabled() const;
  std::optional<Icon> icon(const db::Recording& recording, const ai::MomentHit& moment);

  Dependencies d_;
  std::mutex mutex_;
  std::optional<Pending> pending_;                                // REQUIRES: mutex_ held
  std::deque<std::pair<std::string, ai::MomentHit>> given_;       // REQUIRES: mutex_ held; oldest first
};

}  // namespace murmory::app
