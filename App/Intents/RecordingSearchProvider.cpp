#include "App/Intents/RecordingSearchProvider.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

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

}  // namespace

struct RecordingSearchProvider::State {
  std::shared_ptr<CoreSpotlightRecordingIndex> index;
  std::function<void(std::string)> open;

  static int initial(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    return replyStrings(m, self->index->search(readStrings(m)));
  }
  static int subsearch(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    auto previous = readStrings(m);
    auto matching = self->index->search(readStrings(m));
    std::vector<std::string> kept;
    for (const auto& id : previous) {
      if (std::find(matching.begin(), matching.end(), id) != matching.end()) kept.push_back(id);
    }
    return replyStrings(m, kept);
  }
  static int metas(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "a{sv}");
    for (const auto& meta : self->index->metas(readStrings(m))) {
      if (r < 0) break;
      r = sd_bus_message_append(reply, "a{sv}", 3, "id", "s", meta.id.c_str(), "name", "s", meta.name.c_str(),
                                "description", "s", meta.description.c_str());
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
    if (error == std::errc() && end == text.data() + text.size() && self->open) {
      self->open(CoreSpotlightRecordingIndex::activationLink(recordingId));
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
                                                 std::optional<std::string> busAddress)
    : state_(std::make_unique<State>()) {
  state_->index = std::move(index);
  state_->open = std::move(open);
  service_ = std::make_unique<SessionBusService>(
      SessionBusService::Object{busName, objectPath, interfaceName, kVtable, state_.get(), "Desktop search"},
      std::move(busAddress));
}

RecordingSearchProvider::~RecordingSearchProvider() { service_.reset(); }

bool RecordingSearchProvider::waitUntilReady() { return service_->waitUntilReady(); }

}  // namespace murmory::app
