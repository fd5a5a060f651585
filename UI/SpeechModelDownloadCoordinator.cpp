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
  stop_.request_stop();
  downloads_.join();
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
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingRecording& w) { return w.recordingId == recordingId; });
  if (it != waiting_.end()) {
    it->audioURL = audioURL;
    return;
  }
  waiting_.push_back({recordingId, audioURL});
}

void SpeechModelDownloadCoordinator::promptOnce(const std::vector<SpeechModel>& toFetch, bool always) {
  if (toFetch.empty() || (prompted_ && !always)) return;
  prompted_ = true;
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
  if (!downloading_) promptOnce(found.toFetch, userInitiated);
  co_return Preparation::waiting;
}

void SpeechModelDownloadCoordinator::leavePending(const std::vector<SpeechModel>& models, std::int64_t recordingId,
                                                  const std::filesystem::path& audioURL) {
  addWaiting(recordingId, audioURL);
  if (!downloading_) promptOnce(ai::SpeechModelRequirements::neededToTranscribe(models), false);
}

std::vector<WaitingRecording> SpeechModelDownloadCoordinator::takeWaitingRecordings() {
  std::vector<WaitingRecording> taken;
  taken.swap(waiting_);
  return taken;
}

void SpeechModelDownloadCoordinator::forgetRecording(std::int64_t recordingId) {
  std::erase_if(waiting_, [&](const WaitingRecording& w) { return w.recordingId == recordingId; });
}

asio::awaitable<std::vector<WaitingRecording>> SpeechModelDownloadCoordinator::settingsChanged(std::vector<SpeechModel> required) {
  auto self = shared_from_this();
  auto looking = survey(required);
  auto found = co_await std::move(looking);
  ready_ = found.allReady;
  if (!downloading_) failure_.reset();  // about the models of the settings before
  prompted_ = false;
  if (found.neededReady) co_return takeWaitingRecordings();
  if (!downloading_) promptOnce(found.toFetch, true);
  co_return std::vector<WaitingRecording>{};
}

asio::awaitable<bool> SpeechModelDownloadCoordinator::runDownload(std::vector<SpeechModel> models, std::string* message) {
  downloading_ = true;
  progress_ = 0;
  failure_.reset();
  downloadingModels_ = models;
  const auto generation = ++downloadGeneration_;
  stop_ = std::stop_source{};
  std::shared_ptr<ai::SpeechModelDownloading> downloader = d_.makeDownloader(stop_.get_token());
  std::weak_ptr<SpeechModelDownloadCoordinator> weak = weak_from_this();
  auto executor = d_.executor;
  auto work = [downloader, models, weak, executor, generation] {
    // Never in a recording's way: the rest of the machine goes first.
    platform::useIdlePriorityOnThisThread();
    downloader->download(models, [weak, executor, generation](double fraction) {
      asio::post(executor, [weak, generation, fraction] {
        auto self = weak.lock();
        if (self && self->downloading_ && self->downloadGeneration_ == generation) self->progress_ = fraction;
      });
    });
  };
  log_.info("Downloading {} speech models", models.size());
  bool ok = true;
  try {
    co_await platform::offload(downloads_, std::move(work));
  } catch (const std::exception& e) {
    ok = false;
    failure_ = failureWord(e);
    if (message) *message = e.what();
    log_.error("Speech model download failed ({}): {}", pub(*failure_), platform::failure(e));
  }
  downloading_ = false;
  downloadingModels_.clear();
  co_return ok;
}

asio::awaitable<bool> SpeechModelDownloadCoordinator::downloadNow(std::vector<SpeechModel> required) {
  auto self = shared_from_this();
  if (downloading_) {
    log_.info("A speech model download is already under way");
    co_return false;
  }
  auto lookingBefore = survey(required);
  auto before = co_await std::move(lookingBefore);
  ready_ = before.allReady;
  if (before.toFetch.empty()) {
    failure_.reset();
    co_return true;
  }
  std::string message;
  auto running = runDownload(before.toFetch, &message);
  bool ok = co_await std::move(running);
  auto lookingAfter = survey(required);
  auto after = co_await std::move(lookingAfter);
  ready_ = after.allReady;
  if (ok && !after.allReady) {
    ok = false;
    failure_ = "incomplete";
    message = "The speech models are still not complete.";
  }
  prompted_ = false;
  if (ok) {
    d_.prompts->downloadFinished();
  } else if (failure_ != "cancelled") {
    d_.prompts->downloadFailed(message);
  }
  co_return ok;
}

asio::awaitable<SpeechModelDownloads::QuietUpdate> SpeechModelDownloadCoordinator::updateQuietly(std::vector<SpeechModel> required,
                                                                                                ai::NetworkPathChecking& network) {
  auto self = shared_from_this();
  if (downloading_) co_return QuietUpdate::deferred;
  auto lookingBefore = survey(required);
  auto before = co_await std::move(lookingBefore);
  ready_ = before.allReady;
  // Only what was downloaded before: a first download is the user's to ask for, knowing its size.
  if (!before.dueQuietly || before.toFetch.empty()) co_return before.allReady ? QuietUpdate::upToDate : QuietUpdate::notRequested;
  auto asking = network.currentPath();
  const auto path = co_await std::move(asking);
  if (!path.isSatisfied || path.isMetered()) {
    log_.info("Speech model update waits: the network is {}", pub(std::string(path.isSatisfied ? "metered" : "offline")));
    co_return QuietUpdate::deferred;
  }
  auto running = runDownload(before.toFetch, nullptr);
  bool ok = co_await std::move(running);
  auto lookingAfter = survey(required);
  auto after = co_await std::move(lookingAfter);
  ready_ = after.allReady;
  if (!ok) co_return QuietUpdate::failed;
  co_return after.allReady ? QuietUpdate::updated : QuietUpdate::notRequested;
}

bool SpeechModelDownloadCoordinator::cancelDownload() {
  if (!downloading_) return false;
  stop_.request_stop();
  return true;
}

std::optional<std::string> SpeechModelDownloadCoordinator::statusWord() const {
  if (downloading_) return "downloading-" + std::to_string(static_cast<int>(std::clamp(progress_, 0.0, 1.0) * 100)) + "%";
  if (failure_) return "failed:" + *failure_;
  if (!ready_) return std::nullopt;
  return *ready_ ? "ready" : "missing";
}

asio::awaitable<std::string> SpeechModelDownloadCoordinator::describe(std::vector<SpeechModel> required) {
  auto self = shared_from_this();
  auto looking = survey(required);
  auto found = co_await std::move(looking);
  if (!downloading_) ready_ = found.allReady;
  std::string text;
  for (const auto& model : ai::SpeechModelDownloadPlan(required).models) {
    std::string state = "ready";
    if (downloading_ && contains(downloadingModels_, model)) {
      state = "downloading " + std::to_string(static_cast<int>(std::clamp(progress_, 0.0, 1.0) * 100)) + "%";
    } else if (contains(found.missing, model)) {
      state = "missing";
    } else if (contains(found.outdated, model)) {
      state = "outdated";
    }
    if (!text.empty()) text += "; ";
    text += modelName(model) + ": " + state + ", " + ai::SpeechModelDownloadPlan({model}).sizeString();
  }
  if (text.empty()) text = "the configured recognizer needs no speech models";
  if (!downloading_ && failure_) text += "; the last download failed: " + *failure_;
  co_return text;
}

}  // namespace murmory::ui
