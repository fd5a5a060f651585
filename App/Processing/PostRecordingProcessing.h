#pragma once
// What happens to a recording after it is saved, as the application composes it: the processing
// queue (kept across launches), the transcription engine with its dispatch, and the AI service with
// the AI content coordinator. The shell starts it once the database is open, resumes unfinished
// work through it, and reads its services' state for `murmory status`.
//
// Lives on the main loop: every method is called there.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "App/Coordinator/RecordingFinalizer.h"
#include "App/Coordinator/SingleFlight.h"
#include "App/Processing/AIContentCoordinator.h"
#include "App/Processing/AIServices.h"
#include "App/Processing/ProcessingConfiguration.h"
#include "App/Processing/ProcessingQueue.h"
#include "App/Processing/SpeechModelOperations.h"
#include "App/Processing/TranscriptionDispatch.h"
#include "App/ShellPorts.h"
#include "Database/DatabaseManager.h"
#include "Intelligence/RAG/AIService.h"
#include "Intelligence/RAG/SummarizerEngine.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Platform/Concurrency.h"
#include "Platform/Keychain.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObserverToken.h"
#include "Platform/UserDefaults.h"
#include "UI/AIGenerationService.h"
#include "UI/LiveSlidesExtractionService.h"
#include "UI/ProcessingTracker.h"
#include "UI/SpeechModelDownloadCoordinator.h"

namespace murmory::app {

class PostRecordingProcessing : public std::enable_shared_from_this<PostRecordingProcessing> {
 public:
  struct Dependencies {
    asio::any_io_executor executor;  // the main loop
    std::shared_ptr<ProcessingQueue> queue;
    // The engine; none: transcriptions end with the "still starting" notice.
    std::shared_ptr<ai::TranscriptionEngine> transcriptionEngine;
    // Overrides of the engine's transcribe, of the speech models it needs and of the engine the
    // speech-model operations push settings into (tests).
    TranscriptionDispatch::Transcribe transcribe;
    TranscriptionDispatch::RequiredSpeechModels requiredSpeechModels;
    std::shared_ptr<SpeechModelOperations::Engine> speechModelEngine;
    // Where the speech models are looked for and how they are downloaded; without an inventory
    // every model counts as there.
    std::shared_ptr<const ai::SpeechModelInventory> speechModelInventory;
    std::function<std::unique_ptr<ai::SpeechModelDownloading>(std::stop_token)> makeSpeechModelDownloader;
    std::shared_ptr<ui::SpeechModelPrompts> speechModelPrompts;  // none: the log only
    ai::NetworkPathMonitor* network = nullptr;                    // none: the process's monitor
    // The roster read for a transcription; none: the one stored with the recording.
    decltype(TranscriptionDispatch::Dependencies::readRoster) readRoster;
    // Where voice-profile learning is queued; none: the database's shared learner.
    TranscriptionDispatch::Dependencies::ScheduleVoiceLearning scheduleVoiceLearning;
    // The AI service (initialized at start) and how automatic generation reaches it; none: AI
    // generation logs that the AI service is not available and stores nothing.
    std::shared_ptr<ai::AIService> aiService;
    std::shared_ptr<AIServicing> aiServicing;
    // The recordings' summaries, action items and titles; none: written by the generation engine
    // below over the database given at start.
    std::shared_ptr<ui::AIGenerationService> generation;
    // The engine that answers them (live: the engine the AI service activates backends on, asked
    // through the AI service); none: every generation fails, saying so.
    std::shared_ptr<ai::SummarizerEngine> generationEngine;
    // None: the action-item rows of the database given at start, reconciled with each answer.
    std::shared_ptr<ActionItemRows> actionItems;
    platform::UserDefaults* defaults = nullptr;
    platform::NotificationCenter* center = nullptr;
    ui::ProcessingTracker* tracker = nullptr;
    ProcessingConfiguration configuration = ProcessingConfiguration::standard;
    // Kept alive for the services that hold it by reference.
    std::shared_ptr<platform::Keychain> keychain;
  };

  // The slide extraction the transcriptions feed and the summaries wait for; set before start.
  void useSlides(std::shared_ptr<ui::LiveSlidesExtractionService> slides) { slides_ = std::move(slides); }

  static std::shared_ptr<PostRecordingProcessing> create(Dependencies dependencies);
  // The application's own: the shared queue, the engine on the stored settings and local models,
  // the AI service on the LLM engine and the downloaded models.
  static std::shared_ptr<PostRecordingProcessing> createLive(platform::UserDefaults& defaults);
  ~PostRecordingProcessing();

  // The speech-model download coordinator, made on first use, and the operations on it.
  std::shared_ptr<ui::SpeechModelDownloadCoordinator> speechModelDownloads();
  SpeechModelOperations& speechModels() { return *speechModelOperations_; }
  // Brings the speech models up to date in a task of its own (the launch's quiet update).
  void updateSpeechModelsQuietly();
  // The speech models the provider (none: the configured one) needs.
  std::vector<ai::SpeechModel> requiredSpeechModels(std::optional<ai::TranscriptionProvider> provider) const;

  // The port through which the recording finalizer queues saved recordings.
  std::shared_ptr<TranscriptionQueueing> transcriptions() const { return transcriptions_; }
  const std::shared_ptr<ProcessingQueue>& queue() const { return d_.queue; }
  ui::ProcessingTracker& tracker() const { return *d_.tracker; }

  // Composes the dispatch and the AI content coordinator over the database, then installs the
  // queue's handlers (which starts the work restored from the last run) and the observers.
  asio::awaitable<void> start(std::shared_ptr<db::DatabaseManager> database);
  // Queues the recordings still needing a transcript; those still needing AI content are queued
  // once the AI service has started (initializeAIService or skipAIServiceStart), and only when it
  // can generate (else one line says how many wait for a model).
  asio::awaitable<void> resumeIncompleteWork(bool autoTranscribe, bool autoGenerateSummary,
                                             bool autoGenerateActionItems);
  // Brings the AI service's stored configuration up (no download is started), calls `started`
  // (whether it came up or failed), then titles the recordings still named by their capture time
  // when a model is ready. AI generation waits until the service has started.
  asio::awaitable<void> initializeAIService(std::function<void()> started = {});
  // The AI service is not started in this run (switched off, or not part of this build): the AI
  // generation waiting for its start goes on without it.
  void skipAIServiceStart();

  // The services as the shell reports and stops them.
  std::shared_ptr<BackgroundService> queueService() const { return queueService_; }
  std::shared_ptr<BackgroundService> engineService() const { return engineService_; }
  std::shared_ptr<BackgroundService> aiServiceService() const { return aiServiceService_; }
  // The AI service and the executor its operations run on; none without one.
  std::shared_ptr<ai::AIService> aiService() const { return d_.aiService; }
  asio::any_io_executor aiServiceExecutor() const { return d_.executor; }

 private:
  explicit PostRecordingProcessing(Dependencies dependencies);
  void observeNotifications();
  // A transcription setting changed (by the app or in the settings file): the engine follows
  // once the stored settings differ from its own.
  void transcriptionSettingsChanged();

  const platform::Logger log_{"App"};
  Dependencies d_;
  std::shared_ptr<db::DatabaseManager> database_;
  std::shared_ptr<TranscriptionQueueing> transcriptions_;
  std::unique_ptr<TranscriptionDispatch> dispatch_;
  std::unique_ptr<AIContentCoordinator> aiContent_;
  std::shared_ptr<ui::LiveSlidesExtractionService> slides_;
  std::shared_ptr<BackgroundService> queueService_;
  std::shared_ptr<BackgroundService> engineService_;
  std::shared_ptr<BackgroundService> aiServiceService_;
  std::vector<platform::ObserverToken> observers_;
  std::shared_ptr<ui::SpeechModelDownloadCoordinator> speechModelDownloads_;
  std::unique_ptr<SpeechModelOperations> speechModelOperations_;
  bool settingsCheckRunning_ = false;
  bool settingsRecheck_ = false;
  bool started_ = false;
  std::shared_ptr<Latch> aiServiceStarted_;  // opened once the AI service has started, or won't
  platform::Task resumeAIGeneration_;
};

}  // namespace murmory::app
