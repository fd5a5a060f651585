#include "App/Intents/ConnectIntentsEnvironment.h"

#include "Intelligence/FrameSearch/Slides/SlideImageStore.h"
#include "Intelligence/FrameSearch/Slides/SlidesConfiguration.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"

namespace murmory::app {

namespace {
constexpr const char* recordingGone = "That recording isn't in Murmory anymore.";
constexpr const char* emptyLibrary = "There are no recordings in Murmory yet.";
}  // namespace

ConnectIntentsEnvironment::ConnectIntentsEnvironment(OpenDatabase open) : open_(std::move(open)) {
  if (!open_) open_ = [] { return db::DatabaseManager::shared(); };
}

ai::ConnectShortcutsReader ConnectIntentsEnvironment::reader() {
  {
    std::lock_guard lock(mutex_);
    if (service_) return ai::ConnectShortcutsReader(service_);
  }
  // Opened outside the lock: two first calls may each build a service; the last one stored stays.
  std::shared_ptr<db::DatabaseManager> database = open_();
  auto service = std::make_shared<ai::ConnectQueryService>(
      std::move(database),
      ai::SlideImageStore(ai::SlideImageStore::defaultRootDirectory(), ai::SlidesConfiguration::standard.imageQuality),
      std::make_shared<ai::LiveVideoFileInspector>());
  std::lock_guard lock(mutex_);
  service_ = service;
  return ai::ConnectShortcutsReader(std::move(service));
}

void ConnectIntentsEnvironment::rethrowTranslated(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ai::ConnectShortcutsError& e) {
    throw RecordingIntentError(e.code() == ai::ConnectShortcutsErrorCode::noRecordings ? emptyLibrary : recordingGone);
  } catch (const ai::ConnectError& e) {
    throw RecordingIntentError(e.code() == ai::ConnectErrorCode::notFound ? std::string(recordingGone) : e.message());
  }
}

}  // namespace murmory::app
