#include "App/Intents/RecordingSearchProvider.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/Logger.h"

namespace murmory::app {

using platform::pub;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("Connect");
  return log;
}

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
  std::optional<std::string> address;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable settled;
  std::optional<bool> serving;  // none until the bus is up or has failed

  void settle(bool value) {
    std::lock_guard lock(mutex);
    serving = value;
    settled.notify_all();
  }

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

  void run();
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

void RecordingSearchProvider::State::run() {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address) {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address->c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  } else {
    r = sd_bus_open_user(&bus);
  }
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd_bus_add_object_vtable(bus, &slot, objectPath, interfaceName, kVtable, this);
  if (r >= 0) r = sd_bus_request_name(bus, busName, 0);
  if (r < 0) {
    logger().notice("Desktop search is unavailable: no session bus ({})", pub(std::string(std::strerror(-r))));
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    settle(false);
    return;
  }
  settle(true);
  while (!stopping.load()) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      logger().notice("Desktop search stopped: session bus lost ({})", pub(std::string(std::strerror(-r))));
      break;
    }
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}

RecordingSearchProvider::RecordingSearchProvider(std::shared_ptr<CoreSpotlightRecordingIndex> index,
                                                 std::function<void(std::string)> open,
                                                 std::optional<std::string> busAddress)
    : state_(std::make_shared<State>()) {
  state_->index = std::move(index);
  state_->open = std::move(open);
  state_->address = std::move(busAddress);
  state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([state = state_] { state->run(); });
}

RecordingSearchProvider::~RecordingSearchProvider() {
  state_->stopping = true;
  std::uint64_t one = 1;
  if (state_->wakeFd >= 0) [[maybe_unused]] auto n = ::write(state_->wakeFd, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (state_->wakeFd >= 0) ::close(state_->wakeFd);
}

bool RecordingSearchProvider::waitUntilReady() {
  std::unique_lock lock(state_->mutex);
  state_->settled.wait(lock, [&] { return state_->serving.has_value(); });
  return *state_->serving;
}

}  // namespace murmory::app
