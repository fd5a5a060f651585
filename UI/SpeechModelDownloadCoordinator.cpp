#include "UI/SpeechModelDownloadCoordinator.h"

#include <algorithm>

#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Platform/Concurrency.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/HubClient.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ui {

using ai::SpeechModel;
using platform::pub;

namespace {

std::string modelName(const SpeechModel& model) {
  switch (model.kind) {
    case SpeechModel::Kind::whisper: return "Whisper model " + model.variant;
    case SpeechModel::Kind::whisperTokenizer: return "Whisper tokenizer " + model.variant;
    case SpeechModel::Kind::speakerSeparation: break;
  }
  return "speaker separation";
}

bool contains(const std::vector<SpeechModel>& models, const SpeechModel& model) {
  return std::find(models.begin(), models.end(), model) != models.end();
}

std::string percentOf(double progress) { return std::to_string(static_cast<int>(std::clamp(progress, 0.0, 1.0) * 100)) + "%"; }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Prompts

void HeadlessSpeechModelPrompts::show(std::string summary, std::string body) const {
  if (!announce_) return;
  auto announce = announce_;
  asio::post(platform::workerPool(), [announce, summary = std::move(summary), body = std::move(body)] { announce(summary, body); });
}

void HeadlessSpeechModelPrompts::modelsNeeded(const std::string& sizeText) {
  log_.notice("Transcription waits for the speech models ({}): `murmory models download` fetches them", pub(sizeText));
  show("Speech models needed", "Transcription waits for the speech models (" + sizeText +
                                   "). Run \u201cmurmory models download\u201d to fetch them.");
}

void HeadlessSpeechModelPrompts::downloadFinished() {
  log_.info("The speech models are downloaded");
  show("Speech models ready", "The recordings that waited for them are being transcribed.");
}

void HeadlessSpeechModelPrompts::downloadFailed(const std::string& message) {
  // The failure's text can carry a server's words or a path; the coordinator logged its kind.
  log_.error("The speech model download failed: {}", message);
  show("Speech model download failed", message);
}

// ---------------------------------------------------------------------------------------------------
// Coordinator

std::string_view SpeechModelDownloads::caseName(QuietUpdate outcome) {
  switch (outcome) {
    case QuietUpdate::upToDate: return "upToDate";
    case QuietUpdate::deferred: return "deferred";
    case QuietUpdate::updated: return "updated";
    case QuietUpdate::failed: return "failed";
    case QuietUpdate::notRequested: break;
  }
  return "notRequested";
}

std::shared_ptr<SpeechModelDownloadCoordinator> SpeechModelDownloadCoordinator::create(Dependencies dependencies) {
  return std::shared_ptr<SpeechModelDownloadCoordinator>(new SpeechModelDownloadCoordinator(std::move(dependencies)));
}

SpeechModelDownloadCoordinator::SpeechModelDownloadCoordinator(Dependencies dependencies) : d_(std::move(dependencies)) {
  if (!d_.prompts) d_.prompts = std::make_shared<HeadlessSpeechModelPrompts>();
}

SpeechModelDownloadCoordinator::~SpeechModelDownloadCoordinator() {
  if (state_.download) state_.download->stop.request_stop();
  downloads_.join();
}

SpeechModelDownloadCoordinator::Claim::~Claim() {
  if (!owner_) return;
  // An operation that ends while its download still runs (its frame destroyed with the loop)
  // leaves nothing running behind it.
  owner_->state_.download->stop.request_stop();
  owner_->state_.download.reset();
}

bool SpeechModelDownloadCoordinator::fetching() const { return state_.download && !state_.download->models.empty(); }

std::optional<SpeechModelDownloadCoordinator::Claim> SpeechModelDownloadCoordinator::claimDownload() {
  if (state_.download) return std::nullopt;
  state_.download.emplace();
  state_.download->id = ++lastDownloadId_;
  return std::optional<Claim>(std::in_place, *this);
}

std::string SpeechModelDownloadCoordinator::failureWord(const std::exception& error) {
  using H = platform::HubErrorCode;
  using U = platform::UrlErrorCode;
  if (const auto* hub = dynamic_cast<const platform::HubError*>(&error)) {
    switch (hub->code()) {
      case H::authorizationRequired: return "unauthorized";
      case H::notConnected: return "offline";
      case H::insufficientStorage: return "no-space";
      case H::fileSystem: return "disk-error";
      case H::connectionClosed: return "connection-closed";
      case H::noAnswer: return "timed-out";
      case H::hashMismatch:
      case H::pinMismatch: return "digest-mismatch";
      case H::sizeMismatch:
      case H::badRange:
      case H::invalidListing:
      case H::invalidFileName:
      case H::invalidRepository: return "bad-answer";
    }
  }
  if (const auto* url = dynamic_cast<const platform::UrlError*>(&error)) {
    if (auto status = url->httpStatus()) return "http-" + std::to_string(*status);
    switch (url->code()) {
      case U::cancelled: return "cancelled";
      case U::notConnectedToInternet: return "offline";
      case U::timedOut: return "timed-out";
      default: return "network";
    }
  }
  if (const auto* model = dynamic_cast<const ai::SpeechModelDownloadError*>(&error)) {
    return model->code() == ai::SpeechModelDownloadErrorCode::unknownTokenizer ? "unknown-tokenizer" : "invalid-model";
  }
  if (dynamic_cast<const platform::ConcurrencyError*>(&error)) return "cancelled";
  return "error";
}

asio::awaitable<SpeechModelDownloadCoordinator::Survey> SpeechModelDownloadCoordinator::survey(std::vector<SpeechModel> required) {
  auto inventory = d_.inventory;
  auto look = [inventory, required = std::move(required)] {
    Survey s;
    const auto needed = ai::SpeechModelRequirements::neededToTranscribe(required);
    s.neededReady = true;
    s.allReady = true;
    for (const auto& model : ai::SpeechModelDownloadPlan(required).models) {
      const bool present = inventory->isOnDisk(model);
      const bool outdated = inventory->needsUpdate(model);
      if (!present) {
        s.allReady = false;
        if (contains(needed, model)) s.neededReady = false;
        s.missing.push_back(model);
      } else if (outdated) {
        s.outdated.push_back(model);
      }
      if (!present || outdated) s.toFetch.push_back(model);
      if (outdated || inventory->isDownloadUnfinished(model)) s.dueQuietly = true;
    }
    return s;
  };
  co_return co_await platform::offload(std::move(look));
}

void SpeechModelDownloadCoordinator::addWaiting(std::int64_t recordingId, const std::filesystem::path& audioURL) {
  auto& waiting = state_.waiting;
  auto it = std::find_if(waiting.begin(), waiting.end(), [&](const WaitingRecording& w) { return w.recordingId == recordingId; });
  if (it != waiting.end()) {
    it->audioURL = audioURL;
    return;
  }
  waiting.push_back({recordingId, audioURL});
}

void SpeechModelDownloadCoordinator::promptOnce(const std::vector<SpeechModel>& toFetch, bool always) {
  if (toFetch.empty() || (state_.prompted && !always)) return;
  state_.prompted = true;
  // The size of what `murmory models download` would fetch.
  d_.prompts->modelsNeeded(ai::SpeechModelDownloadPlan(toFetch).sizeString());
}

asio::awaitable<SpeechModelDownloads::Preparation> SpeechModelDownloadCoordinator::prepare(std::vector<SpeechModel> models,
                                                                                          std::int64_t recordingId,
                                                                                          std::filesystem::path audioURL,
                                                                                          bool userInitiated) {
  auto self = shared_from_this();
  auto looking = survey(models);
  auto found = co_await std::move(looking);
  if (found.neededReady) co_return Preparation::ready;
  addWaiting(recordingId, audioURL);
  // A download under way will release the recording; asking for it again helps nobody.
  if (!fetching()) promptOnce(found.toFetch, userInitiated);
  co_return Preparation::waiting;
}

void SpeechModelDownloadCoordinator::leavePending(const std::vector<SpeechModel>& models, std::int64_t recordingId,
                                                  const std::filesystem::path& audioURL) {
  addWaiting(recordingId, audioURL);
  if (!fetching()) promptOnce(ai::SpeechModelRequirements::neededToTranscribe(models), false);
}

std::vector<WaitingRecording> SpeechModelDownloadCoordinator::takeWaitingRecordings() {
  std::vector<WaitingRecording> taken;
  taken.swap(state_.waiting);
  return taken;
}

void SpeechModelDownloadCoordinator::forgetRecording(std::int64_t recordingId) {
  std::erase_if(state_.waiting, [&](const WaitingRecording& w) { return w.recordingId == recordingId; });
}

asio::awaitable<std::vector<WaitingRecording>> SpeechModelDownloadCoordinator::settingsChanged(std::vector<SpeechModel> required) {
  auto self = shared_from_this();
  auto looking = survey(required);
  auto found = co_await std::move(looking);
  state_.ready = found.allReady;
  if (!fetching()) state_.failure.reset();  // about the models of the settings before
  state_.prompted = false;
  if (found.neededReady) co_return takeWaitingRecordings();
  if (!fetching()) promptOnce(found.toFetch, true);
  co_return std::vector<WaitingRecording>{};
}

asio::awaitable<std::optional<std::string>> SpeechModelDownloadCoordinator::runDownload(const Claim& claim,
                                                                                     std::vector<SpeechModel> models) {
  Download& download = claim.download();
  download.models = models;
  download.progress = 0;
  state_.failure.reset();
  std::shared_ptr<ai::SpeechModelDownloading> downloader = d_.makeDownloader(download.stop.get_token());
  auto work = [downloader, models, weak = weak_from_this(), executor = d_.executor, id = download.id] {
    // Never in a recording's way: the rest of the machine goes first.
    platform::useIdlePriorityOnThisThread();
    downloader->download(models, [weak, executor, id](double fraction) {
      asio::post(executor, [weak, id, fraction] {
        auto self = weak.lock();
        if (self && self->state_.download && self->state_.download->id == id) self->state_.download->progress = fraction;
      });
    });
  };
  log_.info("Downloading {} speech models", models.size());
  std::optional<std::string> message;
  try {
    co_await platform::offload(downloads_, std::move(work));
  } catch (const std::exception& e) {
    state_.failure = failureWord(e);
    message = e.what();
    log_.error("Speech model download failed ({}): {}", pub(*state_.failure), platform::failure(e));
  }
  co_return message;
}

asio::awaitable<bool> SpeechModelDownloadCoordinator::downloadNow(std::vector<SpeechModel> required) {
  auto self = shared_from_this();
  auto claim = claimDownload();
  if (!claim) {
    log_.info("A speech model download is already under way");
    co_return false;
  }
  auto lookingBefore = survey(required);
  auto before = co_await std::move(lookingBefore);
  state_.ready = before.allReady;
  if (before.toFetch.empty()) {
    state_.failure.reset();
    co_return true;
  }
  auto running = runDownload(*claim, before.toFetch);
  auto message = co_await std::move(running);
  auto lookingAfter = survey(required);
  auto after = co_await std::move(lookingAfter);
  state_.ready = after.allReady;
  if (!message && !after.allReady) {
    state_.failure = "incomplete";
    message = "The speech models are still not complete.";
  }
  state_.prompted = false;
  if (!message) {
    d_.prompts->downloadFinished();
  } else if (state_.failure != "cancelled") {
    d_.prompts->downloadFailed(*message);
  }
  co_return !message;
}

asio::awaitable<SpeechModelDownloads::QuietUpdate> SpeechModelDownloadCoordinator::updateQuietly(std::vector<SpeechModel> required,
                                                                                                ai::NetworkPathChecking& network) {
  auto self = shared_from_this();
  auto claim = claimDownload();
  if (!claim) co_return QuietUpdate::deferred;
  auto lookingBefore = survey(required);
  auto before = co_await std::move(lookingBefore);
  state_.ready = before.allReady;
  // Only what was downloaded before: a first download is the user's to ask for, knowing its size.
  if (!before.dueQuietly || before.toFetch.empty()) co_return before.allReady ? QuietUpdate::upToDate : QuietUpdate::notRequested;
  auto asking = network.currentPath();
  const auto path = co_await std::move(asking);
  if (!path.isSatisfied || path.isMetered()) {
    log_.info("Speech model update waits: the network is {}", pub(std::string(path.isSatisfied ? "metered" : "offline")));
    co_return QuietUpdate::deferred;
  }
  auto running = runDownload(*claim, before.toFetch);
  const auto message = co_await std::move(running);
  auto lookingAfter = survey(required);
  auto after = co_await std::move(lookingAfter);
  state_.ready = after.allReady;
  if (message) co_return QuietUpdate::failed;
  co_return after.allReady ? QuietUpdate::updated : QuietUpdate::notRequested;
}

bool SpeechModelDownloadCoordinator::cancelDownload() {
  if (!state_.download) return false;
  state_.download->stop.request_stop();
  return true;
}

std::optional<std::string> SpeechModelDownloadCoordinator::statusWord() const {
  if (fetching()) return "downloading-" + percentOf(state_.download->progress);
  if (state_.failure) return "failed:" + *state_.failure;
  if (!state_.ready) return std::nullopt;
  return *state_.ready ? "ready" : "missing";
}

asio::awaitable<std::string> SpeechModelDownloadCoordinator::describe(std::vector<SpeechModel> required) {
  auto self = shared_from_this();
  auto looking = survey(required);
  auto found = co_await std::move(looking);
  const Download* download = fetching() ? &*state_.download : nullptr;
  if (!download) state_.ready = found.allReady;
  std::string text;
  for (const auto& model : ai::SpeechModelDownloadPlan(required).models) {
    std::string state = "ready";
    if (download && contains(download->models, model)) {
      state = "downloading " + percentOf(download->progress);
    } else if (contains(found.missing, model)) {
      state = "missing";
    } else if (contains(found.outdated, model)) {
      state = "outdated";
    }
    if (!text.empty()) text += "; ";
    text += modelName(model) + ": " + state + ", " + ai::SpeechModelDownloadPlan({model}).sizeString();
  }
  if (text.empty()) text = "the configured recognizer needs no speech models";
  if (!download && state_.failure) text += "; the last download failed: " + *state_.failure;
  co_return text;
}

}  // namespace murmory::ui
