// PulseAudio client behind AudioCaptureService: one threaded main loop per connection; every call
// from outside takes the loop's lock and waits for its operation, callbacks run on the loop thread.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "Platform/AudioCapture.h"
#include "Platform/TimeUtil.h"
#include "Platform/Paths.h"

namespace murmory::platform {
namespace {

// What the last connection attempt (or reuse) found, and whether any ever found the server.
std::atomic<bool> everAnswered{false};
std::atomic<SoundServerContact> lastContact{SoundServerContact::unknown};

void noteContact(bool answered) {
  if (answered) everAnswered = true;
  lastContact = answered ? SoundServerContact::answering
                         : everAnswered ? SoundServerContact::gone : SoundServerContact::neverAnswered;
}

// The server stamps its snapshots with the wall clock.
std::int64_t wallClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Host time of a wall-clock instant. The two clocks are read back to back and the tightest of three
// readings is kept: a thread preempted between two reads would otherwise move the result by as long
// as it waited, tens of milliseconds on a busy machine.
std::int64_t hostTimeOfWallClock(std::int64_t wall) {
  std::int64_t tightest = std::numeric_limits<std::int64_t>::max(), offset = 0;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t before = hostTimeNanoseconds();
    const std::int64_t w = wallClockNanoseconds();
    const std::int64_t after = hostTimeNanoseconds();
    if (after - before < tightest) {
      tightest = after - before;
      offset = w - (before + (after - before) / 2);
    }
  }
  return wall - offset;
}

AudioCaptureError unavailableError() {
  return AudioCaptureError(AudioCaptureErrorCode::unavailable, "No sound server is available.");
}

std::optional<std::string> property(pa_proplist* list, const char* key) {
  if (!list) return std::nullopt;
  const char* value = pa_proplist_gets(list, key);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The process a client stream says it comes from (a pid it cannot parse is 0: unknown).
template <class StreamInfo>
void readClient(pa_proplist* list, StreamInfo& stream) {
  if (auto pid = property(list, PA_PROP_APPLICATION_PROCESS_ID)) {
    std::int32_t value = 0;
    if (std::from_chars(pid->data(), pid->data() + pid->size(), value).ec == std::errc()) stream.pid = value;
  }
  stream.binary = property(list, PA_PROP_APPLICATION_PROCESS_BINARY);
  stream.appName = property(list, PA_PROP_APPLICATION_NAME);
}

AudioDevice deviceFrom(const pa_source_info* info) {
  AudioDevice device;
  device.id = info->name ? info->name : "";
  device.name = info->description ? info->description : device.id;
  device.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
  device.isBuiltIn = property(info->proplist, PA_PROP_DEVICE_FORM_FACTOR) == std::optional<std::string>("internal");
  device.sampleRate = info->sample_spec.rate;
  device.channels = info->sample_spec.channels;
  return device;
}

// One connection to the server: a main loop thread and its context. Shared by the service and
// the streams made on it, so a stream outlives a reconnect of the service.
struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  // Sources by index, kept by the subscription for naming disconnected devices (loop lock).
  std::map<std::uint32_t, AudioDevice> sources;
  std::function<void(const AudioDeviceEvent&)> deviceSink;  // set once, before subscribing
  bool subscribed = false;  // guarded by the service's connect mutex
  // Corked playback streams by sink name ("" follows the default sink), see keepSinkShort() (loop lock).
  std::map<std::string, pa_stream*> keepers;

  ~Connection() {
    if (loop) pa_threaded_mainloop_stop(loop);
    for (auto& [sink, stream] : keepers) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  bool isReady() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

  // Waits (loop lock held) until the operation completes or the context fails.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!isReady()) {
        pa_operation_cancel(op);
        break;
      }
      pa_threaded_mainloop_wait(loop);
    }
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // A sink renders as far ahead as the lowest latency any of its streams asks for: two seconds for a
  // media player's, and its monitor gives a capture stream only what is rendered after the stream
  // connects, so a recording started then would lose up to that much of what is being heard. A
  // rewind does not bring it back either: the monitor rewinds its capture streams by as much, and
  // what lies before a stream's start is dropped. A corked playback stream asking for a tenth of a
  // second keeps the sink no further ahead than that once it has played out what it had rendered
  // before (at most its old latency later); it is never heard, never lets the sink run while
  // nothing plays, and opens no microphone. Loop lock held, from outside the loop thread.
  void keepSinkShort(const std::string& sink) {
    for (auto it = keepers.begin(); it != keepers.end();) {
      const pa_stream_state_t state = pa_stream_get_state(it->second);
      if (!PA_STREAM_IS_GOOD(state)) {  // its sink went away; one that comes back gets a new one
        pa_stream_unref(it->second);
        it = keepers.erase(it);
        continue;
      }
      const char* on = state == PA_STREAM_READY ? pa_stream_get_device_name(it->second) : nullptr;
      if (it->first == sink || (on && sink == on)) return;
      ++it;
    }
    pa_sample_spec spec{PA_SAMPLE_S16NE, 48000, 2};
    pa_stream* stream = pa_stream_new(context, "Recording start keeper", &spec, nullptr);
    if (!stream) return;
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100'000, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND |
                                                (sink.empty() ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_playback(stream, sink.empty() ? nullptr : sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      pa_stream_unref(stream);
      return;
    }
    keepers[sink] = stream;
  }

  // The sink whose rendering `source` hears: a monitor's own, or that behind the source a remapped
  // or looped-back source reads (its master); none for a device of its own. Loop lock held.
  std::optional<std::string> sinkBehind(std::string source) {
    for (int depth = 0; depth < 4 && !source.empty(); ++depth) {
      struct Query {
        pa_threaded_mainloop* loop;
        std::optional<std::string> sink, master;
      } q{loop, {}, {}};
      if (!wait(pa_context_get_source_info_by_name(
              context, source.c_str(),
              [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* q = static_cast<Query*>(userdata);
                if (eol != 0 || !info) {
                  pa_threaded_mainloop_signal(q->loop, 0);
                  return;
                }
                if (info->monitor_of_sink != PA_INVALID_INDEX && info->monitor_of_sink_name)
                  q->sink = info->monitor_of_sink_name;
                q->master = property(info->proplist, PA_PROP_DEVICE_MASTER_DEVICE);
              },
              &q)))
        return std::nullopt;
      if (q.sink) return q.sink;
      source = q.master.value_or("");
    }
    return std::nullopt;
  }

  static std::shared_ptr<Connection> open(const std::optional<std::string>& server) {
    auto c = std::make_shared<Connection>();
    c->loop = pa_threaded_mainloop_new();
    if (!c->loop) return nullptr;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, std::string(kProductName).c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, std::string(kApplicationId).c_str());
    c->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop), "Murmory", props);
    pa_proplist_free(props);
    if (!c->context) return nullptr;
    pa_context_set_state_callback(
        c->context, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c->loop);
    if (pa_context_connect(c->context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return nullptr;
    }
    if (pa_threaded_mainloop_start(c->loop) < 0) return nullptr;
    pa_threaded_mainloop_lock(c->loop);
    for (;;) {
      pa_context_state_t state = pa_context_get_state(c->context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        pa_threaded_mainloop_unlock(c->loop);
        return nullptr;
      }
      pa_threaded_mainloop_wait(c->loop);
    }
    pa_threaded_mainloop_unlock(c->loop);
    return c;
  }
};

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct SourceQuery {
  pa_threaded_mainloop* loop;
  std::vector<AudioDevice> devices;
  std::vector<std::uint32_t> indexes;
};

void collectSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<SourceQuery*>(userdata);
  if (eol != 0 || !info) {
    pa_threaded_mainloop_signal(q->loop, 0);
    return;
  }
  q->devices.push_back(deviceFrom(info));
  q->indexes.push_back(info->index);
}

class PulseStream final : public AudioCaptureStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, std::string deviceId, pa_sample_spec spec,
              AudioCaptureService::BufferHandler onBuffer, AudioCaptureService::StopHandler onStop)
      : connection_(std::move(connection)),
        deviceId_(std::move(deviceId)),
        spec_(spec),
        onBuffer_(std::move(onBuffer)),
        onStop_(std::move(onStop)) {}

  ~PulseStream() override { stop(); }

  bool create(const std::string& name) {
    stream_ = pa_stream_new(connection_->context, name.c_str(), &spec_, nullptr);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &PulseStream::stateChanged, this);
    pa_stream_set_read_callback(stream_, &PulseStream::readable, this);
    return true;
  }

  void start() override {
    if (!connection_->isReady() && pa_threaded_mainloop_in_thread(connection_->loop)) throw unavailableError();
    LoopLock lock(connection_->loop);
    if (!stream_ || started_) throw AudioCaptureError(AudioCaptureErrorCode::streamFailed, "The stream cannot start.");
    started_ = true;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Small fragments with the source's latency adjusted to them: audio flows within tens of
    // milliseconds of the start instead of after the server's default buffering.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec_));
    // Timing snapshots are requested by the stream itself as it reads (see refreshTiming()): the
    // library's automatic updates stop after the first on a record stream, and the stamps are
    // computed from the server's own stream positions, see stamp().
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, deviceId_.c_str(), &attr, flags) < 0) {
      throw AudioCaptureError(AudioCaptureErrorCode::streamFailed, "The sound server refused the capture stream.");
    }
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state) || !connection_->isReady()) {
        throw AudioCaptureError(AudioCaptureErrorCode::streamFailed, "The capture stream did not start.");
      }
      pa_threaded_mainloop_wait(connection_->loop);
    }
    ready_ = true;
  }

  void stop() override {
    // The flag is taken under the loop lock, so a second caller returns only once the first has
    // let go of the stream and no callback can run any more.
    auto release = [this] {
      if (stopped_.exchange(true)) return;
      if (!stream_) return;
      if (timingRequest_) {
        pa_operation_cancel(timingRequest_);
        pa_operation_unref(timingRequest_);
        timingRequest_ = nullptr;
      }
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
        pa_stream_disconnect(stream_);
      }
      pa_stream_unref(stream_);
      stream_ = nullptr;
    };
    if (pa_threaded_mainloop_in_thread(connection_->loop)) {
      release();  // the loop lock is already held by the callback we are in
    } else {
      LoopLock lock(connection_->loop);
      release();
    }
  }

  double sampleRate() const override { return spec_.rate; }
  int channels() const override { return spec_.channels; }

 private:
  static void stateChanged(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    pa_threaded_mainloop_signal(self->connection_->loop, 0);
    pa_stream_state_t state = pa_stream_get_state(s);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->ready_ && !self->stopped_ &&
        !self->stopReported_) {
      self->stopReported_ = true;
      if (self->onStop_) {
        self->onStop_(state == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(self->connection_->context))
                                                : "The stream was ended by the sound server.");
      }
    }
  }

  static void readable(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (self->stopped_) return;
    self->refreshTiming(s);
    // The first audio waits (in the server's queue) for a snapshot taken after it was written: its
    // stamp places the whole track, and one taken from its arrival would carry however late this
    // thread ran. A server that never answers holds it back no more than a fifth of a second.
    if (!self->anchored_ && !self->snapshotUsable(s) && self->timingFailures_ < 2 &&
        pa_stream_readable_size(s) < pa_usec_to_bytes(200'000, &self->spec_)) {
      return;
    }
    while (!self->stopped_ && pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      if (!data) {
        self->anchored_ = false;  // a hole: the next data is re-anchored on the clock
        self->readFrames_ += static_cast<std::int64_t>(bytes / pa_frame_size(&self->spec_));
        pa_stream_drop(s);
        continue;
      }
      AudioPcmBuffer buffer;
      buffer.sampleRate = self->spec_.rate;
      buffer.channels = self->spec_.channels;
      buffer.samples.resize(bytes / sizeof(float));
      std::memcpy(buffer.samples.data(), data, buffer.samples.size() * sizeof(float));
      // Stamped before the drop: once dropped, the latency is the age of the frame after the chunk.
      buffer.hostTimeNanoseconds = self->stamp(s, buffer.frameCount());
      self->readFrames_ += static_cast<std::int64_t>(bytes / pa_frame_size(&self->spec_));
      pa_stream_drop(s);
      if (self->onBuffer_ && buffer.frameCount() > 0) self->onBuffer_(std::move(buffer));
    }
  }

  // Asks the server for a new timing snapshot once the last one is a tenth of a second behind what
  // has been read, one request at a time.
  void refreshTiming(pa_stream* s) {
    if (timingRequest_ || stopped_) return;
    const pa_timing_info* info = pa_stream_get_timing_info(s);
    const std::int64_t written = snapshotWritten(info);
    if (written > 0 && readFrames_ - written < static_cast<std::int64_t>(spec_.rate) / 10) return;
    timingRequest_ = pa_stream_update_timing_info(s, &PulseStream::timingUpdated, this);
  }

  static void timingUpdated(pa_stream* s, int success, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (self->timingRequest_) {
      pa_operation_unref(self->timingRequest_);
      self->timingRequest_ = nullptr;
    }
    if (!success) ++self->timingFailures_;
    if (!self->stopped_ && pa_stream_readable_size(s) > 0) readable(s, 0, self);
  }

  std::int64_t snapshotWritten(const pa_timing_info* info) const {
    return info != nullptr && !info->write_index_corrupt
               ? info->write_index / static_cast<std::int64_t>(pa_frame_size(&spec_))
               : 0;
  }

  // A snapshot says where positions up to its write index were captured (the server holds what
  // lies between our read position and it, in order: a backlog read after this process was
  // stopped is placed by it), and positions a little past it; one taken before any audio was
  // written (the stream had not started flowing) says nothing yet.
  bool snapshotUsable(pa_stream* s) const {
    const std::int64_t written = snapshotWritten(pa_stream_get_timing_info(s));
    return written > 0 && readFrames_ - written <= 2 * static_cast<std::int64_t>(spec_.rate);
  }

  // Host time of the first frame of the chunk just peeked, from the server's last timing snapshot:
  // at the snapshot's time the server had written `write_index` into the stream and held
  // `source_usec` more in the device, so stream position P was captured at
  //   snapshot + (P - write_index) / rate - source_usec,
  // and on a monitor, whose audio is rendered `sink_usec` before it is heard,
  //   ... + sink_usec.
  // Computed signed and from our own read position: libpulse's own latency clamps a monitor's time
  // at zero while less than the sink's latency has been written, which stamped the system audio up
  // to the sink latency (tens of milliseconds) early, and a chunk that arrives late (the server
  // buffers the first fragments) is stamped when it was captured, not when it arrived.
  // Consecutive chunks are placed end to end and only re-anchored when that drifts more than 20 ms
  // from the measurement.
  std::int64_t stamp(pa_stream* s, std::int64_t frames) {
    const std::int64_t now = hostTimeNanoseconds();
    auto framesToNanoseconds = [this](std::int64_t count) {
      return static_cast<std::int64_t>(std::llround(static_cast<double>(count) * 1e9 / spec_.rate));
    };
    std::int64_t measured = now - framesToNanoseconds(frames);  // at the latest, it ended now
    const bool usable = snapshotUsable(s);
    if (usable) {
      const pa_timing_info* info = pa_stream_get_timing_info(s);
      const std::int64_t written = snapshotWritten(info);
      const std::int64_t taken = static_cast<std::int64_t>(info->timestamp.tv_sec) * 1'000'000'000 +
                                 static_cast<std::int64_t>(info->timestamp.tv_usec) * 1000;
      const std::int64_t snapshot = hostTimeOfWallClock(taken);
      measured = snapshot + framesToNanoseconds(readFrames_ - written) -
                 static_cast<std::int64_t>(info->source_usec) * 1000 + static_cast<std::int64_t>(info->sink_usec) * 1000;
    }
    std::int64_t expected = anchorTime_ + framesToNanoseconds(framesSinceAnchor_);
    std::int64_t result;
    // Without a snapshot, `measured` is only the latest the chunk can lie: chunks read faster than
    // they were captured (the backlog of a process that was stopped) stay end to end, and only a
    // chain that would run past the present is placed anew.
    const bool drifted = usable ? std::llabs(measured - expected) > 20'000'000 : expected - measured > 20'000'000;
    if (!anchored_ || drifted) {
      anchored_ = true;
      anchorTime_ = measured;
      framesSinceAnchor_ = 0;
      result = measured;
    } else {
      result = expected;
    }
    framesSinceAnchor_ += frames;
    return result;
  }

  std::shared_ptr<Connection> connection_;
  std::string deviceId_;
  pa_sample_spec spec_;
  AudioCaptureService::BufferHandler onBuffer_;
  AudioCaptureService::StopHandler onStop_;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  bool ready_ = false;
  bool stopReported_ = false;
  std::atomic<bool> stopped_{false};
  bool anchored_ = false;
  std::int64_t readFrames_ = 0;  // stream position of the next frame to read
  std::int64_t anchorTime_ = 0;
  std::int64_t framesSinceAnchor_ = 0;
  pa_operation* timingRequest_ = nullptr;
  int timingFailures_ = 0;
};

class PulseAudioCaptureService final : public AudioCaptureService,
                                       public std::enable_shared_from_this<PulseAudioCaptureService> {
 public:
  explicit PulseAudioCaptureService(std::optional<std::string> server) : server_(std::move(server)) {
    dispatcher_ = std::jthread([d = dispatch_](std::stop_token stop) { dispatchLoop(*d, stop); });
  }

  ~PulseAudioCaptureService() override {
    dispatcher_.request_stop();
    dispatch_->queueChanged.notify_all();
    // An observer may drop the last reference to the service on the dispatcher thread, which
    // cannot join itself: it has been told to stop and ends on its own right after, holding only
    // the shared dispatch state.
    if (dispatcher_.joinable() && dispatcher_.get_id() == std::this_thread::get_id()) {
      dispatcher_.detach();
    } else if (dispatcher_.joinable()) {
      dispatcher_.join();
    }
  }

  bool isAvailable() override {
    try {
      return connection() != nullptr;
    } catch (const AudioCaptureError&) {
      return false;
    }
  }

  std::vector<AudioDevice> inputDevices() override {
    std::vector<AudioDevice> result;
    for (auto& d : allSources()) {
      if (!d.isMonitor) result.push_back(std::move(d));
    }
    return result;
  }

  std::optional<AudioDevice> defaultInputDevice() override {
    auto [source, sink] = defaults();
    if (source.empty()) return std::nullopt;
    auto device = sourceNamed(source);
    if (!device || device->isMonitor) return std::nullopt;
    return device;
  }

  std::optional<AudioDevice> systemAudioDevice() override {
    auto c = connection();
    auto [source, sink] = defaults();
    if (sink.empty()) return std::nullopt;
    struct Query {
      pa_threaded_mainloop* loop;
      std::string monitor;
    } q{c->loop, {}};
    {
      LoopLock lock(c->loop);
      c->wait(pa_context_get_sink_info_by_name(
          c->context, sink.c_str(),
          [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (eol == 0 && info && info->monitor_source_name) q->monitor = info->monitor_source_name;
            if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
          },
          &q));
    }
    if (q.monitor.empty()) return std::nullopt;
    return sourceNamed(q.monitor);
  }

  std::unique_ptr<AudioCaptureStream> makeStream(const StreamRequest& request, BufferHandler onBuffer,
                                                 StopHandler onStop) override {
    auto c = connection();
    auto device = sourceNamed(request.deviceId);
    if (!device) {
      throw AudioCaptureError(AudioCaptureErrorCode::deviceNotFound, "The audio device is not available.");
    }
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(request.sampleRate.value_or(device->sampleRate));
    spec.channels = static_cast<std::uint8_t>(request.channels.value_or(device->channels));
    if (!pa_sample_spec_valid(&spec)) {
      throw AudioCaptureError(AudioCaptureErrorCode::streamFailed, "The audio format is not supported.");
    }
    auto stream = std::make_unique<PulseStream>(c, request.deviceId, spec, std::move(onBuffer), std::move(onStop));
    LoopLock lock(c->loop);
    // For the recordings after this one (this one's start is as the sink stands now).
    if (auto sink = c->sinkBehind(request.deviceId)) c->keepSinkShort(*sink);
    if (!stream->create(request.streamName)) {
      throw AudioCaptureError(AudioCaptureErrorCode::streamFailed, "The sound server refused the capture stream.");
    }
    return stream;
  }

  AudioSubscription observeDevices(std::function<void(const AudioDeviceEvent&)> observer) override {
    std::uint64_t id;
    {
      std::lock_guard lock(dispatch_->observersMutex);
      id = dispatch_->nextObserverId++;
      dispatch_->observers[id] = std::move(observer);
    }
    try {
      subscribeOn(connection());
    } catch (const AudioCaptureError&) {
      // No server now: the registration stays and takes effect on the next connection.
    }
    return AudioSubscription([weak = weak_from_this(), id] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->dispatch_->observersMutex);
        self->dispatch_->observers.erase(id);
      }
    });
  }

  std::vector<RecordingStreamInfo> recordingStreams() override {
    auto c = connection();
    SourceQuery sources{c->loop, {}, {}};
    struct Query {
      pa_threaded_mainloop* loop;
      std::vector<RecordingStreamInfo> streams;
      std::vector<std::uint32_t> sourceIndexes;
    } q{c->loop, {}, {}};
    {
      LoopLock lock(c->loop);
      if (!c->wait(pa_context_get_source_info_list(c->context, collectSource, &sources))) throw unavailableError();
      bool ok = c->wait(pa_context_get_source_output_info_list(
          c->context,
          [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (eol != 0 || !info) {
              pa_threaded_mainloop_signal(q->loop, 0);
              return;
            }
            // Streams of the server's own modules (a remapped source reading its master) are no
            // application's.
            if (info->client == PA_INVALID_INDEX) return;
            RecordingStreamInfo s;
            s.index = info->index;
            readClient(info->proplist, s);
            s.corked = info->corked != 0;
            q->streams.push_back(std::move(s));
            q->sourceIndexes.push_back(info->source);
          },
          &q));
      if (!ok) throw unavailableError();
    }
    for (std::size_t i = 0; i < q.streams.size(); ++i) {
      for (std::size_t j = 0; j < sources.indexes.size(); ++j) {
        if (sources.indexes[j] == q.sourceIndexes[i]) {
          q.streams[i].sourceId = sources.devices[j].id;
          q.streams[i].sourceIsMonitor = sources.devices[j].isMonitor;
        }
      }
    }
    return q.streams;
  }

  std::vector<PlaybackStreamInfo> playbackStreams() override {
    auto c = connection();
    struct Sinks {
      pa_threaded_mainloop* loop;
      std::map<std::uint32_t, std::pair<std::string, std::string>> byIndex;  // name, monitor
    } sinks{c->loop, {}};
    struct Query {
      pa_threaded_mainloop* loop;
      std::vector<PlaybackStreamInfo> streams;
      std::vector<std::uint32_t> sinkIndexes;
    } q{c->loop, {}, {}};
    {
      LoopLock lock(c->loop);
      bool ok = c->wait(pa_context_get_sink_info_list(
          c->context,
          [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<Sinks*>(userdata);
            if (eol != 0 || !info) {
              pa_threaded_mainloop_signal(q->loop, 0);
              return;
            }
            q->byIndex[info->index] = {info->name ? info->name : "",
                                       info->monitor_source_name ? info->monitor_source_name : ""};
          },
          &sinks));
      if (!ok) throw unavailableError();
      ok = c->wait(pa_context_get_sink_input_info_list(
          c->context,
          [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (eol != 0 || !info) {
              pa_threaded_mainloop_signal(q->loop, 0);
              return;
            }
            if (info->client == PA_INVALID_INDEX) return;  // a module's own stream
            PlaybackStreamInfo s;
            s.index = info->index;
            readClient(info->proplist, s);
            s.corked = info->corked != 0;
            q->streams.push_back(std::move(s));
            q->sinkIndexes.push_back(info->sink);
          },
          &q));
      if (!ok) throw unavailableError();
    }
    for (std::size_t i = 0; i < q.streams.size(); ++i) {
      if (auto it = sinks.byIndex.find(q.sinkIndexes[i]); it != sinks.byIndex.end()) {
        q.streams[i].sinkId = it->second.first;
        q.streams[i].monitorId = it->second.second;
      }
    }
    return q.streams;
  }

 private:
  std::shared_ptr<Connection> connection() {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(connectMutex_);
      if (connection_ && connection_->isReady()) {
        noteContact(true);
        return connection_;
      }
      if (connection_ && pa_threaded_mainloop_in_thread(connection_->loop)) throw unavailableError();
      connection_.reset();
      c = Connection::open(server_);
      noteContact(c != nullptr);
      if (!c) throw unavailableError();
      connection_ = c;
    }
    bool observed;
    {
      std::lock_guard lock(dispatch_->observersMutex);
      observed = !dispatch_->observers.empty();
    }
    if (observed) subscribeOn(c);  // device events follow the service across reconnects
    return c;
  }

  std::pair<std::string, std::string> defaults() { return defaultsOn(*connection()); }

  static std::pair<std::string, std::string> defaultsOn(Connection& connection) {
    auto* c = &connection;
    struct Query {
      pa_threaded_mainloop* loop;
      std::string source, sink;
    } q{c->loop, {}, {}};
    LoopLock lock(c->loop);
    bool ok = c->wait(pa_context_get_server_info(
        c->context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          if (info && info->default_source_name) q->source = info->default_source_name;
          if (info && info->default_sink_name) q->sink = info->default_sink_name;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q));
    if (!ok) throw unavailableError();
    return {q.source, q.sink};
  }

  std::vector<AudioDevice> allSources() {
    auto c = connection();
    SourceQuery q{c->loop, {}, {}};
    LoopLock lock(c->loop);
    if (!c->wait(pa_context_get_source_info_list(c->context, collectSource, &q))) throw unavailableError();
    return q.devices;
  }

  std::optional<AudioDevice> sourceNamed(const std::string& name) {
    for (auto& d : allSources()) {
      if (d.id == name) return d;
    }
    return std::nullopt;
  }

  void subscribeOn(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(connectMutex_);
      if (c->subscribed) return;
      c->subscribed = true;
    }
    // The loop thread never holds the service itself: were it to drop the last reference, the
    // service (and the loop with it) would be torn down from inside the loop.
    c->deviceSink = [dispatch = std::weak_ptr<Dispatch>(dispatch_)](const AudioDeviceEvent& event) {
      if (auto d = dispatch.lock()) enqueue(*d, event);
    };
    std::string defaultSource;
    try {
      defaultSource = defaultsOn(*c).first;
    } catch (const AudioCaptureError&) {
    }
    LoopLock loopLock(c->loop);
    // Capture may start at any moment from here on: the outputs it would record are kept short.
    c->keepSinkShort("");
    if (auto sink = c->sinkBehind(defaultSource)) c->keepSinkShort(*sink);
    SourceQuery q{c->loop, {}, {}};
    c->wait(pa_context_get_source_info_list(c->context, collectSource, &q));
    for (std::size_t i = 0; i < q.devices.size(); ++i) c->sources[q.indexes[i]] = q.devices[i];
    pa_context_set_subscribe_callback(c->context, &PulseAudioCaptureService::subscriptionEvent, c.get());
    c->wait(pa_context_subscribe(
        c->context,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                            PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        [](pa_context*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c->loop));
  }

  static void subscriptionEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                void* userdata) {
    auto* c = static_cast<Connection*>(userdata);
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) {
      // A default changed (server), an output came or went, or a stream came, went or moved.
      if (c->deviceSink) c->deviceSink({AudioDeviceChange::routed, {}});
      return;
    }
    if (c->deviceSink && kind != PA_SUBSCRIPTION_EVENT_CHANGE) c->deviceSink({AudioDeviceChange::routed, {}});
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      auto it = c->sources.find(index);
      if (it == c->sources.end()) return;
      AudioDeviceEvent event{AudioDeviceChange::disconnected, it->second};
      c->sources.erase(it);
      if (c->deviceSink && !event.device.isMonitor) c->deviceSink(event);
    } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
      pa_operation* op = pa_context_get_source_info_by_index(
          context, index,
          [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* c = static_cast<Connection*>(userdata);
            if (eol != 0 || !info) return;
            AudioDevice device = deviceFrom(info);
            c->sources[info->index] = device;
            if (c->deviceSink && !device.isMonitor) c->deviceSink({AudioDeviceChange::connected, device});
          },
          c);
      if (op) pa_operation_unref(op);
    }
  }

  // Observers run on a thread of their own so that they may call back into the service.
  struct Dispatch;
  static void enqueue(Dispatch& d, const AudioDeviceEvent& event) {
    {
      std::lock_guard lock(d.queueMutex);
      d.queue.push_back(event);
    }
    d.queueChanged.notify_one();
  }

  // The observers and their queue, shared with the dispatcher thread so that it may outlive the
  // service.
  struct Dispatch {
    std::mutex observersMutex;
    std::uint64_t nextObserverId = 1;
    std::map<std::uint64_t, std::function<void(const AudioDeviceEvent&)>> observers;
    std::mutex queueMutex;
    std::condition_variable_any queueChanged;
    std::deque<AudioDeviceEvent> queue;
  };

  static void dispatchLoop(Dispatch& d, std::stop_token stop) {
    for (;;) {
      AudioDeviceEvent event;
      {
        std::unique_lock lock(d.queueMutex);
        d.queueChanged.wait(lock, stop, [&d] { return !d.queue.empty(); });
        if (stop.stop_requested()) return;
        event = std::move(d.queue.front());
        d.queue.pop_front();
      }
      std::vector<std::function<void(const AudioDeviceEvent&)>> observers;
      {
        std::lock_guard lock(d.observersMutex);
        for (auto& [id, o] : d.observers) observers.push_back(o);
      }
      for (auto& o : observers) o(event);
    }
  }

  std::optional<std::string> server_;
  std::mutex connectMutex_;
  std::shared_ptr<Connection> connection_;

  std::shared_ptr<Dispatch> dispatch_ = std::make_shared<Dispatch>();
  std::jthread dispatcher_;
};

}  // namespace

std::shared_ptr<AudioCaptureService> makePulseAudioCaptureService(std::optional<std::string> server) {
  return std::make_shared<PulseAudioCaptureService>(std::move(server));
}

SoundServerContact soundServerContact() { return lastContact.load(); }

}  // namespace murmory::platform
