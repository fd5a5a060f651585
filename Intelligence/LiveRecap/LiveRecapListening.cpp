// The session's listening: the tap, one recognition stream per track, the audio sink, and the
// transcript events turned into buffered and in-progress lines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12's false report on asio's coroutine frames
#endif
#include "Intelligence/LiveRecap/LiveRecapSession.h"

namespace murmory::ai {

using platform::pub;

void LiveRecapSession::startListening() {
  Listening listening;
  listening.tap = std::make_shared<LiveTranscriptionTap>(origin_, configuration_.tapBufferCapacity);
  const auto id = runID_;
  for (auto track : {LiveRecapTrack::you, LiveRecapTrack::remote}) {
    auto stream = deps_.transcriber->events(track, listening.tap->chunks(track));
    listening.tasks.push_back(spawn([weak = weak_from_this(), channel = stream->channel(), track, id]() -> asio::awaitable<void> {
      for (;;) {
        const auto event = co_await channel->receive();
        if (!event) co_return;
        auto self = weak.lock();
        if (!self || self->runID_ != id) co_return;
        self->handle(*event, track);
      }
    }));
    listening.streams.push_back(std::move(stream));
  }
  // Capture threads reach the tap only while it lives; they stamp buffers on the steady clock.
  enqueueSink([tap = std::weak_ptr<LiveTranscriptionTap>(listening.tap), clock = deps_.steadyNow](LiveRecapTrack track,
                                                                                                 const platform::AudioPcmBuffer& buffer) {
    if (auto live = tap.lock()) live->offer(track, buffer, clock());
  });
  listening_ = std::move(listening);
  log_.info("Live recap listening");
}

void LiveRecapSession::stopListening() {
  if (!listening_) return;
  auto ending = std::move(*listening_);
  listening_.reset();
  ending.tap->finish();
  for (auto& task : ending.tasks) task.cancel();
  volatileLines_.clear();
  enqueueSink({});
  // `ending` goes here: each stream's thread is stopped and joined (its chunks have ended).
}

void LiveRecapSession::enqueueSink(LiveRecapAudioSource::Sink sink) {
  sinkChanges_.push_back(std::move(sink));
  if (sinkChangeRunning_) return;
  sinkChangeRunning_ = true;
  // One change at a time, in the order asked for; each call above returns at once.
  spawn([weak = weak_from_this(), source = deps_.audioSource]() -> asio::awaitable<void> {
    for (;;) {
      LiveRecapAudioSource::Sink next;
      {
        auto self = weak.lock();
        if (!self) {
          // The session is gone: make sure nothing keeps delivering to it.
          co_await source->setSink({});
          co_return;
        }
        if (self->sinkChanges_.empty()) {
          self->sinkChangeRunning_ = false;
          co_return;
        }
        next = std::move(self->sinkChanges_.front());
        self->sinkChanges_.pop_front();
      }
      co_await source->setSink(std::move(next));
    }
  });
}

void LiveRecapSession::handle(const LiveTranscriptEvent& event, LiveRecapTrack track) {
  using K = LiveTranscriptEvent::Kind;
  switch (event.kind) {
    case K::final: {
      const auto& line = *event.line;
      scanForName(line);
      if (line.track == LiveRecapTrack::remote) lastNameSentenceKey_.reset();
      volatileLines_.erase(track);
      const auto recent = buffer_.lastLines(30);
      if (LiveRecapEchoFilter::isEcho(line, recent, configuration_)) break;
      if (buffer_.append(line) && line.track == LiveRecapTrack::remote) {
        // Microphone lines stored before the remote line they echo arrived.
        const std::vector<LiveRecapLine> heard{line};
        buffer_.removeLines([&](const LiveRecapLine& l) { return LiveRecapEchoFilter::isEcho(l, heard, configuration_); });
      }
      break;
    }
    case K::volatileWords:
      if (!event.line) {
        volatileLines_.erase(track);
        break;
      }
      scanForName(*event.line);
      if (LiveRecapEchoFilter::isEcho(*event.line, buffer_.lastLines(30), configuration_)) {
        volatileLines_.erase(track);
      } else {
        volatileLines_.insert_or_assign(track, *event.line);
      }
      break;
    case K::failed: log_.error("Live speech gave up on a track ({})", pub(std::string(rawValue(track)))); break;
  }
  publish();
}

}  // namespace murmory::ai
