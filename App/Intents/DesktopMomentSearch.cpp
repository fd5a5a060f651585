#include "App/Intents/DesktopMomentSearch.h"

#include <opencv2/imgproc.hpp>

#include <charconv>
#include <cmath>

#include "Database/RecordingRecords.h"
#include "Intelligence/Connect/ConnectShortcutsReader.h"
#include "Intelligence/Connect/RecordingDeepLink.h"
#include "Intelligence/Search/UnifiedSearchFusion.h"
#include "Platform/Concurrency.h"
#include "Platform/RecordingFiles.h"
#include "Platform/Unicode.h"

namespace murmory::app {

namespace {

constexpr std::string_view kPrefix = "moment:";
// Descriptions of moments given lately, for the metas the shell asks for next.
constexpr std::size_t kRememberedMoments = 64;

// Digits only, no leading zero, within 64 bits: an id reads back only in the one way it was written.
std::optional<std::int64_t> strictNumber(std::string_view text) {
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return platform::unicode::asciiDecimal(text);
}

std::string joined(const std::vector<std::string>& terms) {
  std::string query;
  for (const auto& term : terms) {
    if (!query.empty()) query += ' ';
    query += term;
  }
  return query;
}

}  // namespace

std::string DesktopMomentSearch::idText(std::int64_t recordingId, double seconds) {
  return std::string(kPrefix) + std::to_string(recordingId) + ":" +
         std::to_string(ai::RecordingDeepLink::wholeSeconds(seconds));
}

std::optional<DesktopMomentSearch::MomentId> DesktopMomentSearch::parseId(std::string_view id) {
  if (!id.starts_with(kPrefix)) return std::nullopt;
  id.remove_prefix(kPrefix.size());
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto recording = strictNumber(id.substr(0, colon));
  const auto seconds = strictNumber(id.substr(colon + 1));
  if (!recording || *recording < 1 || !seconds) return std::nullopt;
  return MomentId{*recording, *seconds};
}

DesktopMomentSearch::DesktopMomentSearch(Dependencies dependencies) : d_(std::move(dependencies)) {}

bool DesktopMomentSearch::isEnabled() const { return !d_.isEnabled || d_.isEnabled(); }

std::vector<std::string> DesktopMomentSearch::momentIds(const std::vector<std::string>& terms) {
  const std::string query = joined(terms);
  if (!d_.engine || !isEnabled() || platform::unicode::trim(query).empty()) return {};
  std::shared_future<ai::UnifiedSearchResults> answer;
  {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->query == query) {
      answer = pending_->answer;
    } else {
      auto engine = d_.engine;
      auto search = [engine, query]() -> asio::awaitable<ai::UnifiedSearchResults> { co_return co_await engine->search(query); };
      answer = platform::spawn(d_.executor, std::move(search), asio::use_future).share();
      pending_ = Pending{query, answer};
    }
  }
  if (answer.wait_for(d_.wait) != std::future_status::ready) return {};
  ai::UnifiedSearchResults results;
  try {
    results = answer.get();
  } catch (const std::exception&) {
    // The library could not be read: the recordings found by their items still show.
  }
  std::vector<std::string> ids;
  std::lock_guard lock(mutex_);
  if (pending_ && pending_->query == query) pending_.reset();
  for (const auto& moment : results.allMoments()) {
    if (ids.size() >= maxMoments) break;
    auto id = idText(moment.recordingId, moment.audioTime);
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
    std::erase_if(given_, [&](const auto& entry) { return entry.first == id; });
    given_.emplace_back(id, moment);
    while (given_.size() > kRememberedMoments) given_.pop_front();
  }
  return ids;
}

std::optional<DesktopMomentSearch::Meta> DesktopMomentSearch::meta(const std::string& id) {
  const auto parsed = parseId(id);
  if (!parsed || !d_.database || !isEnabled()) return std::nullopt;
  std::optional<ai::MomentHit> moment;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [givenId, hit] : given_) {
      if (givenId == id) moment = hit;
    }
  }
  std::optional<db::Recording> recording;
  try {
    recording = d_.database->findRecording(parsed->recordingId);
  } catch (const std::exception&) {
  }
  if (!recording) return std::nullopt;
  Meta meta;
  meta.id = id;
  meta.name = platform::unicode::displayableText(recording->title, platform::unicode::TextLines::oneLine);
  meta.description = ai::ConnectTranscriptText::clock(static_cast<double>(parsed->seconds));
  if (moment) {
    meta.description += " \u00B7 " + std::string(ai::rawValue(moment->source));
    if (const auto words = platform::unicode::displayableText(moment->snippet.text(), platform::unicode::TextLines::oneLine);
        !words.empty()) meta.description += " \u00B7 " + words;
    if (moment->source == ai::MomentSource::frame || moment->source == ai::MomentSource::screen)
      meta.icon = icon(*recording, *moment);
  }
  return meta;
}

std::optional<DesktopMomentSearch::Icon> DesktopMomentSearch::icon(const db::Recording& recording,
                                                                  const ai::MomentHit& moment) {
  if (!d_.thumbnails) return std::nullopt;
  std::optional<double> lead;
  try {
    const auto leads = d_.database->audioLeadTimes({recording.id});
    if (const auto found = leads.find(recording.id); found != leads.end()) lead = found->second;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Back on the video's clock; rounding undoes the binary error of having added the lead.
  const double videoMs = (moment.audioTime - ai::RecordingClock::normalizedLead(lead)) * 1000.0;
  const std::int64_t timeMs = std::isfinite(videoMs) && videoMs > 0 ? std::llround(std::min(videoMs, 9.0e15)) : 0;
  const auto picture = d_.thumbnails->thumbnail(platform::recordingVideoFile(recording.fileURL), timeMs);
  if (!picture || picture->empty() || picture->type() != CV_8UC3) return std::nullopt;
  cv::Mat rgb;
  cv::cvtColor(*picture, rgb, cv::COLOR_BGR2RGB);
  Icon icon{rgb.cols, rgb.rows, {}};
  icon.rgb.reserve(rgb.total() * 3);
  for (int row = 0; row < rgb.rows; ++row) icon.rgb.insert(icon.rgb.end(), rgb.ptr(row), rgb.ptr(row) + rgb.cols * 3);
  return icon;
}

}  // namespace murmory::app
