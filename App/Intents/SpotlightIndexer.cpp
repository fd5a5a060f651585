#include "App/Intents/SpotlightIndexer.h"

#include "Intelligence/Connect/ConnectSettings.h"
#include "Platform/Concurrency.h"
#include "UI/ProcessingNotifications.h"

namespace murmory::app {

namespace names = ui::notifications;

std::shared_ptr<SpotlightIndexer> SpotlightIndexer::create(Dependencies dependencies) {
  return std::shared_ptr<SpotlightIndexer>(new SpotlightIndexer(std::move(dependencies)));
}

SpotlightIndexer::Dependencies SpotlightIndexer::live(asio::any_io_executor executor, platform::NotificationCenter& center,
                                                     platform::UserDefaults& defaults,
                                                     std::shared_ptr<ai::ConnectSpotlightIndexing> index,
                                                     std::function<std::vector<ai::ConnectRecordingSummary>()> recordings) {
  Dependencies d;
  d.executor = std::move(executor);
  d.center = &center;
  d.defaults = &defaults;
  d.isEnabled = [](const platform::UserDefaults& settings) { return ai::ConnectSettings::isEnabled(settings); };
  d.rebuild = [index = std::move(index), recordings = std::move(recordings)](bool isEnabled) {
    return ai::ConnectSpotlightSync::sync(*index, isEnabled, recordings);
  };
  return d;
}

SpotlightIndexer::SpotlightIndexer(Dependencies dependencies)
    : d_(std::move(dependencies)), strand_(asio::make_strand(d_.executor)) {}

SpotlightIndexer::~SpotlightIndexer() {
  observers_.clear();
  timer_.cancel();
}

int SpotlightIndexer::rebuildCount() const {
  std::lock_guard lock(stateMutex_);
  return rebuilds_;
}

std::optional<bool> SpotlightIndexer::indexed() const {
  std::lock_guard lock(stateMutex_);
  return indexed_;
}

void SpotlightIndexer::start() {
  std::weak_ptr<SpotlightIndexer> weak = shared_from_this();
  asio::post(strand_, [weak] {
    auto self = weak.lock();
    if (!self || self->started_) return;
    self->started_ = true;
    auto onStrand = [weak](std::function<void(SpotlightIndexer&)> work) {
      if (auto s = weak.lock()) {
        asio::post(s->strand_, [weak, work = std::move(work)] {
          if (auto t = weak.lock()) work(*t);
        });
      }
    };
    auto libraryChanged = [onStrand](const platform::Notification&) {
      onStrand([](SpotlightIndexer& s) {
        if (s.indexed() != std::optional<bool>(false)) s.schedule();
      });
    };
    auto& center = *self->d_.center;
    self->observers_.push_back(center.addObserver(std::string(names::recordingDidSave), libraryChanged));
    self->observers_.push_back(center.addObserver(std::string(names::recordingDidDelete), libraryChanged));
    self->observers_.push_back(center.addObserver(std::string(names::recordingContentDidUpdate),
                                                  [libraryChanged](const platform::Notification& n) {
                                                    if (n.text(std::string(names::typeKey)) == std::optional<std::string>("title")) {
                                                      libraryChanged(n);
                                                    }
                                                  }));
    self->observers_.push_back(self->d_.defaults->observe(self->strand_, [weak](const std::string&) {
      if (auto s = weak.lock()) s->checkSwitch();
    }));
    self->timer_ = platform::PeriodicTimer(self->strand_, self->d_.checkInterval, [weak] {
      if (auto s = weak.lock()) asio::post(s->strand_, [weak] {
          if (auto t = weak.lock()) t->checkSwitch();
        });
    });
    self->schedule();
  });
}

void SpotlightIndexer::checkSwitch() {
  auto indexed = this->indexed();
  if (!indexed || d_.isEnabled(*d_.defaults) != *indexed) schedule();
}

void SpotlightIndexer::schedule() {
  if (pending_) pending_->cancel();
  pending_ = std::make_shared<asio::steady_timer>(strand_, d_.debounce);
  std::weak_ptr<SpotlightIndexer> weak = shared_from_this();
  pending_->async_wait([weak, timer = pending_](const asio::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self) return;
    if (self->pending_ == timer) self->pending_.reset();
    auto run = [self]() -> asio::awaitable<void> { co_await self->reindex(); };
    platform::spawn(self->strand_, std::move(run), asio::detached);
  });
}

// Two rebuilds at once would each remove everything and write the whole set; a trigger during a
// rebuild is served by one more afterwards instead.
asio::awaitable<void> SpotlightIndexer::reindex() {
  if (rebuilding_) {
    rebuildAgain_ = true;
    co_return;
  }
  rebuilding_ = true;
  do {
    rebuildAgain_ = false;
    bool enabled = d_.isEnabled(*d_.defaults);
    auto rebuild = d_.rebuild;
    auto work = [rebuild, enabled] { return rebuild(enabled); };
    try {
      bool result = co_await platform::offload(std::move(work));
      {
        std::lock_guard lock(stateMutex_);
        indexed_ = result;
      }
      if (result) logger_.info("Spotlight: recordings indexed");
    } catch (const std::exception& e) {
      logger_.error("Spotlight indexing failed: {}", platform::failure(e));
    }
    std::lock_guard lock(stateMutex_);
    ++rebuilds_;
  } while (rebuildAgain_);
  rebuilding_ = false;
}

}  // namespace murmory::app
