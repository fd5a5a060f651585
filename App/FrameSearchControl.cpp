#include "App/FrameSearchControl.h"

#include "App/ControlSocket.h"
#include "Intelligence/FrameSearch/FrameSearchService.h"
#include "UI/FrameSearchModelDownloadCoordinator.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

namespace {

constexpr const char* startingMessage = "video search is still starting";

// No recording has id 0: its status says only whether the service runs.
asio::awaitable<bool> isStarting(ai::FrameSearchServing& service) {
  const auto probe = co_await service.indexStatus(0);
  co_return probe.kind == ai::FrameIndexStatus::Kind::unavailable &&
      probe.unavailableReason == ai::FrameSearchUnavailableReason::starting;
}

}  // namespace

asio::awaitable<std::shared_ptr<ai::FrameSearchServing>> FrameSearchControl::startedService() {
  const auto deadline = std::chrono::steady_clock::now() + d_.startingWait;
  for (;;) {
    auto service = d_.service();
    if (!co_await isStarting(*service)) co_return service;
    if (std::chrono::steady_clock::now() >= deadline) co_return nullptr;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

std::string FrameSearchControl::modelWord(const ai::FrameSearchModelState& state, bool damaged) {
  if (damaged && state.kind == ai::FrameSearchModelState::Kind::installed) return "damaged";
  return state.word();
}

asio::awaitable<std::string> FrameSearchControl::modelText(std::shared_ptr<ai::FrameSearchServing> service) {
  const auto state = co_await service->modelState();
  std::string text = "search-model=" + modelWord(state, d_.isModelDamaged && d_.isModelDamaged());
  if (!d_.modelSize.empty()) text += " size=" + d_.modelSize;
  if (state.kind == ai::FrameSearchModelState::Kind::failed && !state.message.empty()) text += " " + state.message;
  co_return text;
}

asio::awaitable<ShellReply> FrameSearchControl::handle(ControlCommand command) {
  if (command.kind == ControlCommand::Kind::frameSearchModel) co_return co_await searchModel(command.argument);
  co_return co_await indexFrames(command);
}

asio::awaitable<ShellReply> FrameSearchControl::searchModel(std::string verb) {
  auto service = d_.service();
  if (verb == "status") co_return ShellReply::ok(co_await modelText(service));
  if (verb == "install" || verb == "install --metered") {
    // Until the service has started, the model's state reads as unavailable whatever it is.
    service = co_await startedService();
    if (!service) co_return ShellReply::refused(std::string(startingMessage) + "; try again in a moment");
    if ((co_await service->modelState()).kind == ai::FrameSearchModelState::Kind::unavailable)
      co_return ShellReply::refused("the visual search model can't be downloaded: " + co_await modelText(service));
    d_.center->post(std::string(ai::frameSearchModelDownloadRequested),
                    {{ui::FrameSearchModelDownloadCoordinator::allowsExpensiveNetworkKey, verb != "install"}});
    co_return ShellReply::ok("downloading the visual search model; `murmory search-model status` shows how far it is");
  }
  if (verb == "cancel") {
    co_await service->cancelModelDownload();
    co_return ShellReply::ok(co_await modelText(service));
  }
  if (verb == "remove") {
    try {
      co_await service->removeModel();
    } catch (const std::exception& e) {
      co_return ShellReply::refused(std::string("the visual search model couldn't be removed: ") + e.what());
    }
    co_return ShellReply::ok(co_await modelText(service));
  }
  co_return ShellReply::refused("unknown command");
}

asio::awaitable<ShellReply> FrameSearchControl::indexFrames(const ControlCommand& command) {
  const std::string& verb = command.argument;
  if (verb == "auto on" || verb == "auto off") {
    const bool on = verb == "auto on";
    // The service follows the setting; the setting is what lasts.
    d_.defaults->setBoolean(ai::FrameSearchSettings::enabledKey, on);
    co_return ShellReply::ok(std::string("automatic video indexing ") + (on ? "on" : "off"));
  }
  const std::int64_t id = command.recordingId;
  const bool oneRecording = verb == "index" || verb == "cancel" || verb == "rebuild";
  if (oneRecording && d_.holdsRecording && !co_await d_.holdsRecording(id))
    co_return ShellReply::refused("No recording " + std::to_string(id) + ".");
  auto service = d_.service();
  // No recording has id 0: its status says only whether the service runs.
  const auto probe = co_await service->indexStatus(command.recordingId);
  if (probe.kind == ai::FrameIndexStatus::Kind::unavailable) co_return ShellReply::refused(startingMessage);
  if (verb == "all") {
    co_await service->indexAllLocalRecordings();
    co_return ShellReply::ok("indexing the video of every local recording that needs it");
  }
  if (verb == "rebuild-all") {
    co_await service->reindexAll();
    co_return ShellReply::ok("rebuilding the video index of every local recording");
  }
  const std::string name = "frame-index-" + std::to_string(id) + "=";
  if (verb == "index") {
    co_await service->indexNow(id, false);
  } else if (verb == "cancel") {
    co_await service->cancelIndexing(id);
    // A running job winds down after the call; until it has, its status still reads as work.
    const auto status = co_await service->indexStatus(id);
    using K = ai::FrameIndexStatus::Kind;
    const bool winding = status.kind == K::queued || status.kind == K::indexing || status.kind == K::downloadingVideo;
    co_return ShellReply::ok(name + (winding ? std::string("stopping") : status.text()));
  } else if (verb == "rebuild") {
    co_await service->reindex(id);
  } else {
    co_return ShellReply::refused("unknown command");
  }
  const auto status = co_await service->indexStatus(id);
  co_return ShellReply::ok(name + status.text());
}

}  // namespace murmory::app
