#include "App/Intents/IntentsBusService.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "App/Commands/Verbs.h"
#include "App/Intents/RecordingIntents.h"
#include "App/UserNotices.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"

namespace murmory::app {

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("Connect");
  return logger;
}

// Titles and items in the library may hold bytes that are no UTF-8, which neither JSON nor the bus
// carries: they are replaced, so that one of them never fails the whole answer.
std::string jsonText(const ai::Json& value) { return value.dump(-1, ' ', false, ai::Json::error_handler_t::replace); }

int replyPair(sd_bus_message* call, const ai::Json& value, const std::optional<std::string>& dialog) {
  const std::string sentence = platform::unicode::sanitizeUtf8(dialog.value_or(""));
  return sd_bus_reply_method_return(call, "ss", jsonText(value).c_str(), sentence.c_str());
}

// Runs one intent; its failures become the bus errors the client reads back. An intent's own
// sentence is for the user; any other failure's text is the library's, and is only logged.
template <class Fn>
int answer(sd_bus_error* error, Fn&& fn) {
  try {
    return fn();
  } catch (const RecordingIntentError& e) {
    return sd_bus_error_set(error, IntentsBusService::intentErrorName, platform::unicode::sanitizeUtf8(e.what()).c_str());
  } catch (const std::exception& e) {
    log().error("A desktop intent failed: {} ({})", platform::failure(e), std::string(e.what()));
    return sd_bus_error_set(error, IntentsBusService::failureName, IntentsBusService::failureMessage);
  }
}

std::optional<std::int64_t> recordingArgument(std::int64_t id) { return id > 0 ? std::optional(id) : std::nullopt; }

ai::Json entitiesJson(const std::vector<RecordingEntity>& entities) {
  ai::Json list = ai::Json::array();
  for (const auto& entity : entities) list.push_back(entity.json());
  return list;
}

}  // namespace

struct IntentsBusService::State {
  ConnectIntentsEnvironment* environment = nullptr;
  std::function<void(const ai::RecordingDeepLink&)> open;

  static State& of(void* userdata) { return *static_cast<State*>(userdata); }

  static int find(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const char* query = nullptr;
    std::int32_t limit = 0;
    if (int r = sd_bus_message_read(m, "si", &query, &limit); r < 0) return r;
    return answer(error, [&] {
      auto result = FindRecordingsIntent{query, limit}.perform(*of(userdata).environment);
      return replyPair(m, entitiesJson(result.value), result.dialog);
    });
  }
  static int latest(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return answer(error, [&] {
      auto result = GetLatestRecordingIntent{}.perform(*of(userdata).environment);
      return replyPair(m, result.value.json(), result.dialog);
    });
  }
  static int summary(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::int64_t id = 0;
    if (int r = sd_bus_message_read(m, "x", &id); r < 0) return r;
    return answer(error, [&] {
      auto result = GetSummaryIntent{recordingArgument(id)}.perform(*of(userdata).environment);
      return replyPair(m, ai::Json(result.value), result.dialog);
    });
  }
  static int transcript(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::int64_t id = 0;
    if (int r = sd_bus_message_read(m, "x", &id); r < 0) return r;
    return answer(error, [&] {
      auto result = GetTranscriptIntent{id}.perform(*of(userdata).environment);
      return replyPair(m, ai::Json(result.value), result.dialog);
    });
  }
  static int actionItems(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    std::int64_t id = 0;
    const char* status = nullptr;
    if (int r = sd_bus_message_read(m, "xs", &id, &status); r < 0) return r;
    auto option = actionItemStatusOption(status != nullptr ? status : "");
    if (!option) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "status is one of open, done, all");
    return answer(error, [&] {
      auto result = GetActionItemsIntent{recordingArgument(id), *option}.perform(*of(userdata).environment);
      return replyPair(m, ai::Json(result.value), result.dialog);
    });
  }
  static int openRecording(sd_bus_message* m, void* userdata, sd_bus_error*) {
    std::int64_t id = 0;
    if (int r = sd_bus_message_read(m, "x", &id); r < 0) return r;
    OpenRecordingIntent{id}.perform(of(userdata).open);
    return sd_bus_reply_method_return(m, "");
  }
};

namespace {
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("FindRecordings", "si", "ss", IntentsBusService::State::find, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetLatestRecording", "", "ss", IntentsBusService::State::latest, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSummary", "x", "ss", IntentsBusService::State::summary, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetTranscript", "x", "ss", IntentsBusService::State::transcript, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetActionItems", "xs", "ss", IntentsBusService::State::actionItems, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("OpenRecording", "x", "", IntentsBusService::State::openRecording, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};
}  // namespace

IntentsBusService::IntentsBusService(ConnectIntentsEnvironment& environment,
                                     std::function<void(const ai::RecordingDeepLink&)> open,
                                     std::optional<std::string> busAddress)
    : state_(std::make_unique<State>()) {
  state_->environment = &environment;
  state_->open = std::move(open);
  service_ = std::make_unique<SessionBusService>(
      SessionBusService::Object{busName, objectPath, interfaceName, kVtable, state_.get(), "Desktop intents"},
      std::move(busAddress));
}

IntentsBusService::~IntentsBusService() { service_.reset(); }

bool IntentsBusService::waitUntilReady() { return service_->waitUntilReady(); }

// ---- the client ----

namespace {

std::optional<std::int64_t> parseId(const std::string& text) {
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

struct Call {
  std::string method;
  std::string signature;
  std::string text;     // s argument
  std::int64_t id = 0;  // x argument
  std::int32_t limit = 10;
  bool notify = false;
};

std::optional<Call> parseCall(std::vector<std::string> words) {
  Call call;
  const auto read = readOptionWords(words, {"--notify"}, {"--limit", "--status"});
  if (!read) return std::nullopt;
  call.notify = read->has("--notify");
  if (const auto* limit = read->value("--limit")) {
    auto [end, error] = std::from_chars(limit->data(), limit->data() + limit->size(), call.limit);
    if (error != std::errc() || end != limit->data() + limit->size()) return std::nullopt;
  }
  std::optional<std::string> status;
  if (const auto* given = read->value("--status")) status = *given;
  std::vector<std::string> positional = read->values;
  if (positional.empty()) return std::nullopt;
  const std::string verb = positional.front();
  positional.erase(positional.begin());
  auto idAt = [&](bool required) -> std::optional<std::int64_t> {
    if (positional.empty()) return required ? std::nullopt : std::optional<std::int64_t>(0);
    if (positional.size() > 1) return std::nullopt;
    return parseId(positional.front());
  };
  if (verb == "find") {
    if (positional.empty()) return std::nullopt;
    call.method = "FindRecordings";
    call.signature = "si";
    for (std::size_t i = 0; i < positional.size(); ++i) call.text += (i > 0 ? " " : "") + positional[i];
    return call;
  }
  if (verb == "latest" && positional.empty()) {
    call.method = "GetLatestRecording";
    return call;
  }
  std::optional<std::int64_t> id;
  if (verb == "summary" && (id = idAt(false))) {
    call.method = "GetSummary";
  } else if (verb == "transcript" && (id = idAt(true))) {
    call.method = "GetTranscript";
  } else if (verb == "action-items" && (id = idAt(false))) {
    call.method = "GetActionItems";
    call.signature = "xs";
    call.text = status.value_or("open");
  } else if (verb == "open" && (id = idAt(true))) {
    call.method = "OpenRecording";
  } else {
    return std::nullopt;
  }
  if (call.signature.empty()) call.signature = "x";
  call.id = *id;
  return call;
}

}  // namespace

int runIntentCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                     std::optional<std::string> busAddress) {
  auto call = parseCall(arguments);
  if (!call) {
    std::fputs(usageOf(*verbOf({"intent"})).c_str(), err);
    return 1;
  }
  if (call->limit < FindRecordingsIntent::minimumLimit || call->limit > FindRecordingsIntent::maximumLimit) {
    std::fprintf(err, "--limit is %d to %d.\n", FindRecordingsIntent::minimumLimit, FindRecordingsIntent::maximumLimit);
    return 1;
  }
  sd_bus* bus = nullptr;
  if (int r = SessionBusService::openBus(busAddress, &bus); r < 0) {
    // A refusal: 2 says that no application runs, which this can't tell.
    std::fprintf(err, "Desktop intents need a session bus: %s\n", std::strerror(-r));
    return 1;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = 0;
  if (call->signature == "si") {
    r = sd_bus_call_method(bus, IntentsBusService::busName, IntentsBusService::objectPath, IntentsBusService::interfaceName,
                           call->method.c_str(), &error, &reply, "si", call->text.c_str(), call->limit);
  } else if (call->signature == "xs") {
    r = sd_bus_call_method(bus, IntentsBusService::busName, IntentsBusService::objectPath, IntentsBusService::interfaceName,
                           call->method.c_str(), &error, &reply, "xs", call->id, call->text.c_str());
  } else if (call->signature == "x") {
    r = sd_bus_call_method(bus, IntentsBusService::busName, IntentsBusService::objectPath, IntentsBusService::interfaceName,
                           call->method.c_str(), &error, &reply, "x", call->id);
  } else {
    r = sd_bus_call_method(bus, IntentsBusService::busName, IntentsBusService::objectPath, IntentsBusService::interfaceName,
                           call->method.c_str(), &error, &reply, "");
  }
  int status = 0;
  std::string shown;
  if (r < 0) {
    const bool absent = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                        sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
    if (absent) {
      shown = "Murmory is not running.";
      status = 2;
    } else {
      // Whatever answers on the bus under that name chose these words.
      shown = platform::unicode::displayableText(error.message != nullptr ? error.message : std::strerror(-r));
      status = 1;
    }
    std::fprintf(err, "%s\n", shown.c_str());
  } else if (call->method == "OpenRecording") {
    // The intent says nothing (nor does its notice); the command says what it asked for.
    std::fprintf(out, "Asked Murmory to open recording %lld.\n", static_cast<long long>(call->id));
  } else {
    const char* value = nullptr;
    const char* dialog = nullptr;
    if (sd_bus_message_read(reply, "ss", &value, &dialog) >= 0) {
      ai::Json parsed = ai::Json::parse(value != nullptr ? value : "null", nullptr, false);
      std::string text = dialog != nullptr ? dialog : "";
      if (text.empty() && parsed.is_string()) text = parsed.get<std::string>();
      if (parsed.is_array() && call->method == "FindRecordings") {
        for (const auto& entity : parsed) {
          if (!entity.is_object()) continue;
          text += "\n" + entity.value("title", std::string()) + " (" + entity.value("subtitle", std::string()) + ") " +
                  entity.value("link", std::string());
        }
      } else if (parsed.is_object()) {
        text += "\n" + parsed.value("link", std::string());
      }
      // Titles, summaries and transcripts: nothing of theirs may steer the terminal or the desktop.
      shown = platform::unicode::displayableText(text);
      std::fprintf(out, "%s\n", shown.c_str());
    }
  }
  // The desktop file's actions have no terminal: the sentence goes to the desktop as well.
  if (call->notify && !shown.empty()) UserNotices::announce("Murmory", shown);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return status;
}

}  // namespace murmory::app
