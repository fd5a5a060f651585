#include "Sonvelt/MediaDeviceMonitor.h"

#include <unistd.h>

#include <chrono>
#include <set>

#include "Platform/Concurrency.h"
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
  pollingTask_.cancel();  // a poll under way holds the monitor weakly and finds it gone
  if (auto stream = stream_.lock()) stream->channel_.close();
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
    for (const auto& e : events) stream->channel_.send(e);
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
  // The first poll at once, the next ones an interval apart.
  auto first = std::make_shared<bool>(true);
  pollingTask_ = platform::PeriodicTimer(
      platform::recordingPool().get_executor(),
      [first, interval]() -> platform::PeriodicTimer::Duration {
        return std::exchange(*first, false) ? platform::PeriodicTimer::Duration::zero() : interval;
      },
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard l(self->mutex_);
          if (!self->isMonitoring_) return;
        }
        self->poll();
      });
}

void MediaDeviceMonitor::stopMonitoring() {
  platform::PeriodicTimer task;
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
  task.stop();  // a poll under way ends first (unless this is called from it)
  if (stream) stream->channel_.close();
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
