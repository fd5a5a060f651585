#include "Sonvelt/MediaDeviceMonitor.h"

#include <unistd.h>

#include <chrono>
#include <set>

#include "Platform/Logger.h"
#include "Platform/Paths.h"

namespace murmory::sonvelt {
namespace {

const platform::Logger& logger() {
  static const platform::Logger log("MediaDeviceMonitor");
  return log;
}

std::string keyOf(const MediaDeviceMonitor::MicrophoneUsage& usage) {
  return usage.bundleID ? *usage.bundleID : "pid:" + std::to_string(usage.pid);
}

std::optional<platform::AppIdentity> liveIdentity(const platform::RecordingStreamInfo& stream) {
  if (stream.pid > 0) {
    if (auto identity = platform::appIdentityForProcess(stream.pid)) return identity;
  }
  if (stream.binary) {
    if (auto known = platform::appidentity::lookup(*stream.binary)) return known;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MediaDeviceMonitor::MicrophoneEvent> MediaDeviceMonitor::EventStream::next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [this] { return !queue_.empty() || finished_; });
  if (queue_.empty()) return std::nullopt;
  auto event = queue_.front();
  queue_.pop_front();
  return event;
}

std::optional<MediaDeviceMonitor::MicrophoneEvent> MediaDeviceMonitor::EventStream::tryNext() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto event = queue_.front();
  queue_.pop_front();
  return event;
}

bool MediaDeviceMonitor::EventStream::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void MediaDeviceMonitor::EventStream::push(const MicrophoneEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    queue_.push_back(event);
  }
  changed_.notify_all();
}

void MediaDeviceMonitor::EventStream::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool MediaDeviceMonitor::isAlwaysOnInputDaemon(const std::string& bundleID) {
  static const std::set<std::string> daemons = {
      "com.apple.corespeechd",       "com.apple.CoreSpeech", "com.apple.speech.recognitionserver",
      "com.apple.SpeechRecognitionCore", "com.apple.assistantd", "com.apple.Siri", "com.apple.VoiceOver",
      "com.apple.voicebankingd",     "com.apple.accessibility.heard", "com.apple.audioaccessoryd"};
  return daemons.count(bundleID) > 0;
}

std::shared_ptr<MediaDeviceMonitor> MediaDeviceMonitor::create(std::shared_ptr<platform::AudioCaptureService> audio,
                                                               Configuration configuration, IdentityResolver identity,
                                                               std::int32_t ownPid) {
  return std::shared_ptr<MediaDeviceMonitor>(
      new MediaDeviceMonitor(std::move(audio), configuration, std::move(identity), ownPid));
}

MediaDeviceMonitor::MediaDeviceMonitor(std::shared_ptr<platform::AudioCaptureService> audio, Configuration configuration,
                                       IdentityResolver identity, std::int32_t ownPid)
    : audio_(std::move(audio)),
      configuration_(configuration),
      identity_(identity ? std::move(identity) : IdentityResolver(&liveIdentity)),
      ownPid_(ownPid > 0 ? ownPid : static_cast<std::int32_t>(getpid())) {}

MediaDeviceMonitor::~MediaDeviceMonitor() {
  pollingTask_.request_stop();
  if (pollingTask_.joinable() && pollingTask_.get_id() == std::this_thread::get_id()) pollingTask_.detach();
}

std::vector<MediaDeviceMonitor::MicrophoneUsage> MediaDeviceMonitor::queryMicrophoneUsers() {
  std::vector<platform::RecordingStreamInfo> streams;
  try {
    streams = audio_->recordingStreams();
  } catch (const std::exception&) {
    return {};  // no sound server, or no answer: nobody holds the microphone
  }
  std::vector<MicrophoneUsage> users;
  for (const auto& stream : streams) {
    if (stream.sourceIsMonitor) continue;
    if (stream.pid == ownPid_) continue;
    MicrophoneUsage usage;
    usage.pid = stream.pid;
    // A process that cannot be read (gone meanwhile, /proc refusing) is carried without an
    // identity rather than ending the poll.
    std::optional<platform::AppIdentity> identity;
    try {
      identity = identity_(stream);
    } catch (const std::exception&) {
      identity.reset();
    }
    if (identity && !identity->bundleId.empty()) usage.bundleID = identity->bundleId;
    if (stream.pid >= 1) usage.appName = identity && identity->name ? identity->name : stream.appName;
    if (usage.bundleID == std::optional<std::string>(std::string(platform::kApplicationId))) continue;
    if (usage.bundleID && isAlwaysOnInputDaemon(*usage.bundleID)) continue;
    usage.isUsingMicInput = true;
    users.push_back(std::move(usage));
  }
  return users;
}

void MediaDeviceMonitor::poll() {
  auto users = queryMicrophoneUsers();
  std::map<std::string, MicrophoneUsage> current;
  std::vector<std::string> order;  // query order, for a stable event order
  for (auto& u : users) {
    auto key = keyOf(u);
    if (current.emplace(key, u).second) order.push_back(key);
  }
  std::vector<MicrophoneEvent> events;
  std::shared_ptr<EventStream> stream;
  {
    std::lock_guard lock(mutex_);
    for (const auto& key : order) {
      if (!previousMicUsers_.count(key)) {
        logger().info("Microphone activated by: {}", platform::pub(key));
        events.push_back({MicrophoneEvent::Kind::microphoneActivated, current[key]});
      }
    }
    for (const auto& [key, usage] : previousMicUsers_) {
      if (!current.count(key)) {
        logger().info("Microphone deactivated by: {}", platform::pub(key));
        auto gone = usage;
        gone.isUsingMicInput = false;
        events.push_back({MicrophoneEvent::Kind::microphoneDeactivated, gone});
      }
    }
    previousMicUsers_ = std::move(current);
    stream = stream_.lock();
  }
  if (stream) {
    for (const auto& e : events) stream->push(e);
  }
}

void MediaDeviceMonitor::startMonitoring() {
  std::lock_guard lock(mutex_);
  if (isMonitoring_) return;
  logger().info("Starting microphone usage monitoring");
  isMonitoring_ = true;
  previousMicUsers_.clear();
  std::weak_ptr<MediaDeviceMonitor> weak = weak_from_this();
  auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(configuration_.pollingInterval * 1e9));
  pollingTask_ = std::jthread([weak, interval](std::stop_token stop) {
    std::mutex sleepMutex;
    std::condition_variable_any sleeper;
    while (!stop.stop_requested()) {
      {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard l(self->mutex_);
          if (!self->isMonitoring_) return;
        }
        self->poll();
      }
      std::unique_lock l(sleepMutex);
      sleeper.wait_for(l, stop, interval, [] { return false; });
    }
  });
}

void MediaDeviceMonitor::stopMonitoring() {
  std::jthread task;
  std::shared_ptr<EventStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (!isMonitoring_) return;
    logger().info("Stopping microphone usage monitoring");
    task = std::move(pollingTask_);
    isMonitoring_ = false;
    previousMicUsers_.clear();
    stream = stream_.lock();
    stream_.reset();
  }
  task.request_stop();
  if (task.joinable() && task.get_id() == std::this_thread::get_id()) task.detach();
  // (joined by the jthread's destructor otherwise)
  if (stream) stream->finish();
}

std::shared_ptr<MediaDeviceMonitor::EventStream> MediaDeviceMonitor::eventStream() {
  auto stream = std::make_shared<EventStream>();
  std::lock_guard lock(mutex_);
  stream_ = stream;
  return stream;
}

std::vector<MediaDeviceMonitor::MicrophoneUsage> MediaDeviceMonitor::currentMicrophoneUsers() {
  return queryMicrophoneUsers();
}

bool MediaDeviceMonitor::isCurrentlyMonitoring() const {
  std::lock_guard lock(mutex_);
  return isMonitoring_;
}

}  // namespace murmory::sonvelt
