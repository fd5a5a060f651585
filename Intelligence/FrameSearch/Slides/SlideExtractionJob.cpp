#include "Intelligence/FrameSearch/Slides/SlideExtractionJob.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <typeinfo>

#include "Intelligence/FrameSearch/Slides/SlideExtractionSteps.h"
#include "Platform/Concurrency.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai {
namespace {

std::string typeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace

std::string SlideExtractionOutcome::description() const {
  switch (which) {
    case Case::extracted: return fmt::format("extracted(slideCount: {})", slideCount);
    case Case::noSlides: return fmt::format("noSlides(kind: {}, confidence: {})", rawValue(kind), confidence);
    case Case::upToDate: return fmt::format("upToDate(slideCount: {})", slideCount);
    case Case::videoNotAvailable: return "videoNotAvailable";
    case Case::recordingGone: return "recordingGone";
  }
  return "unknown";
}

namespace {
std::string messageFor(const std::string& code) {
  if (code == "unreadableVideo") return "The video couldn't be read.";
  if (code == "unreadableText") return "The text on the slides couldn't be read.";
  if (code == "imageWriteFailed") return "The slide pictures couldn't be saved.";
  return "Slides couldn't be found in this recording.";
}
}  // namespace

SlideExtractionError::SlideExtractionError(std::string code) : std::runtime_error(messageFor(code)), code_(std::move(code)) {}

platform::Logger& SlidesLog::logger() {
  static platform::Logger logger("Slides");
  return logger;
}

SlideExtractionJob::SlideExtractionJob(SlidesConfiguration configuration, ScreenCaptureConfiguration screenConfiguration,
                                       std::shared_ptr<db::DatabaseManager> database, SlideImageStore imageStore,
                                       std::optional<SlideImageStore> screenImageStore,
                                       std::shared_ptr<FrameSampling> sampler,
                                       std::shared_ptr<FrameTextLineRecognizing> recognizer,
                                       std::shared_ptr<const VideoFileInspecting> inspector,
                                       std::shared_ptr<const SlideRectangleDetecting> rectangleDetector,
                                       SlidesTrace trace)
    : configuration(std::move(configuration)),
      screenConfiguration(std::move(screenConfiguration)),
      database(std::move(database)),
      imageStore(imageStore),
      screenImageStore(screenImageStore ? *screenImageStore : imageStore.sibling(SlideImageStore::Folder::screens)),
      sampler(std::move(sampler)),
      recognizer(std::move(recognizer)),
      inspector(std::move(inspector)),
      rectangleDetector(std::move(rectangleDetector)),
      trace(std::move(trace)) {}

SlideExtractionJob SlideExtractionJob::live(std::shared_ptr<db::DatabaseManager> database,
                                            const SlidesConfiguration& configuration) {
  FrameTextRecognizerSettings settings;
  settings.languages = configuration.ocrLanguages;
  settings.usesLanguageCorrection = configuration.ocrUsesLanguageCorrection;
  settings.timeout = configuration.ocrTimeout;
  return SlideExtractionJob(
      configuration, ScreenCaptureConfiguration::standard(), std::move(database),
      SlideImageStore(SlideImageStore::Folder::slides, configuration),
      SlideImageStore(SlideImageStore::Folder::screens, configuration),
      std::make_shared<KeyframeSampler>(configuration.keyframeTolerance, configuration.decodeMaxDimension),
      std::make_shared<TesseractFrameTextRecognizer>(settings), std::make_shared<LiveVideoFileInspector>(),
      std::make_shared<ContourSlideRectangleDetector>(configuration));
}

std::string SlideExtractionJob::code(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SlideExtractionError& e) {
    return e.code();
  } catch (const platform::Error& e) {
    return fmt::format("{} {}", typeName(typeid(e)), e.rawCode());
  } catch (const std::system_error& e) {
    return fmt::format("{} {}", typeName(typeid(e)), e.code().value());
  } catch (const std::exception& e) {
    return fmt::format("{} 0", typeName(typeid(e)));
  } catch (...) {
    return "unknown 0";
  }
}

std::string SlideExtractionJob::clock(std::int64_t ms) {
  return fmt::format("{:02d}:{:02d}", ms / 60000, (ms / 1000) % 60);
}

asio::awaitable<SlideExtractionOutcome> SlideExtractionJob::saveNoSlides(std::int64_t recordingId,
                                                                         db::SlideExtractionState state,
                                                                         SharedContentKind kind,
                                                                         double confidence) const {
  co_await slides::throwIfCancelled();
  state.kind = std::string(rawValue(kind));
  state.confidence = confidence;
  state.updatedAt = std::chrono::system_clock::now();
  auto database = this->database;
  auto write = [database, recordingId, state] {
    return database->replaceSlides(recordingId, state, {}, {});
  };
  const bool replaced = co_await platform::offload(std::move(write));
  imageStore.deleteImages(recordingId);
  screenImageStore.deleteImages(recordingId);
  co_return replaced ? SlideExtractionOutcome::noSlides(kind, confidence) : SlideExtractionOutcome::recordingGone();
}

asio::awaitable<SlideExtractionOutcome> SlideExtractionJob::run(std::int64_t recordingId,
                                                                std::filesystem::path videoURL, bool force) const {
  auto& log = SlidesLog::logger();
  const auto file = inspector->state(videoURL);
  if (file.kind != VideoFileState::Kind::local) {
    log.info("Slides: recording {} skipped, the video is not a finished local file", recordingId);
    co_return SlideExtractionOutcome::videoNotAvailable();
  }
  if (!force) {
    auto database = this->database;
    auto read = [database, recordingId] { return database->slideExtractionState(recordingId); };
    const auto stored = co_await platform::offload(std::move(read));
    if (stored && stored->isUpToDate(static_cast<int>(configuration.pipelineVersion), file.identity.size,
                                     file.identity.modificationTime)) {
      log.info("Slides: recording {} is up to date ({} slides, {} screens)", recordingId, stored->slideCount,
               stored->screenCount);
      co_return SlideExtractionOutcome::upToDate(stored->slideCount);
    }
  }
  db::SlideExtractionState state;
  state.recordingId = recordingId;
  state.phase = db::SlideExtractionPhase::ready;
  state.pipelineVersion = static_cast<int>(configuration.pipelineVersion);
  state.videoSize = file.identity.size;
  state.videoModificationTime = file.identity.modificationTime;
  state.kind = "none";
  state.updatedAt = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();

  std::exception_ptr failure;
  std::optional<SlideExtractionOutcome> outcome;
  try {
    outcome = co_await extract(recordingId, videoURL, state);
  } catch (...) {
    failure = std::current_exception();
  }
  if (outcome) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log.info("Slides: recording {} done in {} s: {}", recordingId, platform::pub(fmt::format("{:.1f}", seconds)),
             platform::pub(outcome->description()));
    co_return *outcome;
  }
  if (slides::isCancellation(failure)) {
    log.info("Slides: recording {} cancelled; the earlier result is kept", recordingId);
    std::rethrow_exception(failure);
  }
  const std::string failed = code(failure);
  state.lastError = failed;
  state.updatedAt = std::chrono::system_clock::now();
  try {
    auto database = this->database;
    auto mark = [database, recordingId, state] { return database->markSlideExtractionFailed(recordingId, state); };
    co_await platform::offload(std::move(mark));
  } catch (...) {
    // The failure itself is what the caller needs to hear about.
  }
  log.error("Slides: recording {} failed: {}", recordingId, platform::pub(failed));
  throw SlideExtractionError(failed);
}

}  // namespace murmory::ai
