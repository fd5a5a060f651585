#include "App/Intents/RecordingSearchProvider.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "Intelligence/Connect/ConnectQueryService.h"

namespace murmory::app {

namespace {

std::vector<std::string> readStrings(sd_bus_message* message) {
  std::vector<std::string> result;
  char** strv = nullptr;
  if (sd_bus_message_read_strv(message, &strv) < 0 || strv == nullptr) return result;
  for (char** s = strv; *s != nullptr; ++s) {
    result.emplace_back(*s);
    std::free(*s);
  }
  std::free(strv);
  return result;
}

int replyStrings(sd_bus_message* call, const std::vector<std::string>& values) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  std::vector<const char*> strv;
  for (const auto& v : values) strv.push_back(v.c_str());
  strv.push_back(nullptr);
  r = sd_bus_message_append_strv(reply, const_cast<char**>(strv.data()));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// One result's description: id, name, description and, for a moment with a picture, its icon-data
// ((iiibiiay): width, height, row stride, alpha, bits per sample, channels, bytes).
int appendMeta(sd_bus_message* reply, const std::string& id, const std::string& name, const std::string& description,
               const DesktopMomentSearch::Icon* icon) {
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "id", "s", id.c_str());
  if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "name", "s", name.c_str());
  if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "description", "s", description.c_str());
  if (r >= 0 && icon != nullptr) {
    r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "icon-data");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "(iiibiiay)");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiibiiay");
    if (r >= 0) r = sd_bus_message_append(reply, "iiibii", icon->width, icon->height, icon->width * 3, 0, 8, 3);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', icon->rgb.data(), icon->rgb.size());
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

}  // namespace

struct RecordingSearchProvider::State {
  std::shared_ptr<CoreSpotlightRecordingIndex> index;
  std::function<void(std::string)> open;
  std::shared_ptr<DesktopMomentSearch> moments;

  // The recordings found by their items, then the library's moments.
  std::vector<std::string> withMoments(std::vector<std::string> ids, const std::vector<std::string>& terms) const {
    if (moments) {
      for (auto& id : moments->momentIds(terms)) ids.push_back(std::move(id));
    }
    return ids;
  }

  static int initial(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    auto terms = readStrings(m);
    return replyStrings(m, self->withMoments(self->index->search(terms), terms));
  }
  static int subsearch(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    auto previous = readStrings(m);
    auto terms = readStrings(m);
    auto matching = self->index->search(terms);
    std::vector<std::string> kept;
    for (const auto& id : previous) {
      if (std::find(matching.begin(), matching.end(), id) != matching.end()) kept.push_back(id);
    }
    return replyStrings(m, self->withMoments(std::move(kept), terms));
  }
  static int metas(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    auto ids = readStrings(m);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "a{sv}");
    for (const auto& meta : self->index->metas(ids)) {
      if (r < 0) break;
      r = appendMeta(reply, meta.id, meta.name, meta.description, nullptr);
    }
    for (const auto& id : ids) {
      if (r < 0 || !self->moments) break;
      if (auto meta = self->moments->meta(id))
        r = appendMeta(reply, meta->id, meta->name, meta->description, meta->icon ? &*meta->icon : nullptr);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    const char* id = nullptr;
    if (int r = sd_bus_message_read(m, "s", &id); r < 0) return r;
    std::int64_t recordingId = 0;
    std::string text = id != nullptr ? id : "";
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), recordingId);
    const bool isRecording = error == std::errc() && end == text.data() + text.size();
    if (isRecording && self->open) {
      self->open(CoreSpotlightRecordingIndex::activationLink(recordingId));
    } else if (auto moment = DesktopMomentSearch::parseId(text); moment && self->open) {
      self->open(ai::ConnectQueryService::deepLink(moment->recordingId, static_cast<double>(moment->seconds)));
    }
    return sd_bus_reply_method_return(m, "");
  }
  static int launch(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
};

namespace {
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetInitialResultSet", "as", "as", RecordingSearchProvider::State::initial, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSubsearchResultSet", "asas", "as", RecordingSearchProvider::State::subsearch,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetResultMetas", "as", "aa{sv}", RecordingSearchProvider::State::metas, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ActivateResult", "sasu", "", RecordingSearchProvider::State::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LaunchSearch", "asu", "", RecordingSearchProvider::State::launch, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};
}  // namespace

RecordingSearchProvider::RecordingSearchProvider(std::shared_ptr<CoreSpotlightRecordingIndex> index,
                                                 std::function<void(std::string)> open,
                                                 std::optional<std::string> busAddress,
                                                 std::shared_ptr<DesktopMomentSearch> moments)
    : state_(std::make_unique<State>()) {
  state_->index = std::move(index);
  state_->open = std::move(open);
  state_->moments = std::move(moments);
  service_ = std::make_unique<SessionBusService>(
      SessionBusService::Object{busName, objectPath, interfaceName, kVtable, state_.get(), "Desktop search"},
      std::move(busAddress));
}

RecordingSearchProvider::~RecordingSearchProvider() { service_.reset(); }

bool RecordingSearchProvider::waitUntilReady() { return service_->waitUntilReady(); }

}  // namespace murmory::app
