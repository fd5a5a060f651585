#include "Intelligence/MurmoryCloudTranscriber.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "Intelligence/CloudAccessRequiredError.h"
#include "Intelligence/CloudChunkAudio.h"
#include "Intelligence/GeminiTranscriber.h"
#include "Intelligence/RAG/RetryRoutine.h"
#include "Intelligence/GeminiRequestBuilder.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Intelligence/MurmoryCloudErrorBody.h"
#include "Platform/Unicode.h"
#include "Platform/RandomId.h"

// g++ 12 reports asio's coroutine frames as a mismatched new and delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using nlohmann::json;
namespace unicode = platform::unicode;

CloudTranscriptionError CloudTranscriptionError::serviceError(const std::string& message) {
  return CloudTranscriptionError(CloudTranscriptionErrorCode::serviceError, message);
}
CloudTranscriptionError CloudTranscriptionError::parseFailed(const std::string& detail) {
  return CloudTranscriptionError(CloudTranscriptionErrorCode::parseFailed, "Failed to parse cloud transcript: " + detail);
}
CloudTranscriptionError CloudTranscriptionError::audioFileNotFound() {
  return CloudTranscriptionError(CloudTranscriptionErrorCode::audioFileNotFound, "Audio file could not be accessed.");
}
CloudTranscriptionError CloudTranscriptionError::audioPreparationFailed() {
  return CloudTranscriptionError(CloudTranscriptionErrorCode::audioPreparationFailed,
                                 "The recording's audio could not be prepared for cloud transcription.");
}

namespace {

// A server time: none when missing or not finite, else at least 0.
std::optional<double> serverTime(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return std::max(value, 0.0);
}

bool isArrayOfObjects(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_object()) return false;
  }
  return true;
}

}  // namespace

std::string MurmoryCloudTranscriber::newBoundary() { return "Boundary-" + platform::randomUUID(); }

namespace {

struct Multipart {
  std::string head;
  std::string tail;
};

Multipart multipart(const std::string& filename, const std::string& contentType,
                    const std::optional<std::string>& prompt, const std::string& boundary) {
  Multipart parts;
  if (prompt && !prompt->empty()) {
    parts.head += "--" + boundary + "\r\n";
    parts.head += "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n";
    parts.head += *prompt + "\r\n";
  }
  parts.head += "--" + boundary + "\r\n";
  parts.head += "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
  parts.head += "Content-Type: " + contentType + "\r\n\r\n";
  parts.tail = "\r\n--" + boundary + "--\r\n";
  return parts;
}

platform::HttpRequest uploadRequest(const std::string& apiBase, const std::string& sessionToken,
                                    const std::string& boundary, std::optional<double> timeout) {
  platform::HttpRequest request;
  request.method = "POST";
  std::string base = apiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.url = base + "/v1/cloud/transcribe";
  request.headers = {{"Authorization", "Bearer " + sessionToken},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.idleTimeout = timeout.value_or(60);
  request.maxRedirects = 0;
  return request;
}

}  // namespace

platform::HttpRequest MurmoryCloudTranscriber::makeRequest(const std::string& apiBase, std::string_view audio,
                                                           const std::string& filename, const std::string& contentType,
                                                           const std::string& sessionToken,
                                                           const std::optional<std::string>& prompt,
                                                           std::optional<double> timeout, const std::string& boundary) {
  platform::HttpRequest request = uploadRequest(apiBase, sessionToken, boundary, timeout);
  const Multipart parts = multipart(filename, contentType, prompt, boundary);
  request.body.reserve(parts.head.size() + audio.size() + parts.tail.size());
  request.body = parts.head;
  request.body.append(audio);
  request.body += parts.tail;
  return request;
}

platform::HttpRequest MurmoryCloudTranscriber::makeFileRequest(const std::string& apiBase,
                                                               const std::filesystem::path& file,
                                                               const std::string& sessionToken,
                                                               const std::optional<std::string>& prompt,
                                                               const std::string& boundary) {
  platform::HttpRequest request = uploadRequest(apiBase, sessionToken, boundary, std::nullopt);
  Multipart parts = multipart("meeting.wav", "audio/wav", prompt, boundary);
  request.bodyFile = file;
  request.bodyFilePrefix = std::move(parts.head);
  request.bodyFileSuffix = std::move(parts.tail);
  return request;
}

std::vector<CloudTimedSegment> MurmoryCloudTranscriber::parseChunkSegments(std::string_view bytes, double duration) {
  const json object = json::parse(bytes, nullptr, false);
  if (object.is_discarded() || !object.is_object()) throw CloudUnreadableAnswer("Response was not a valid JSON object");
  const auto segments = object.find("segments");
  std::vector<CloudTimedSegment> out;
  if (segments != object.end() && isArrayOfObjects(*segments) && !segments->empty()) {
    for (const auto& element : *segments) {
      const auto text = element.find("text");
      if (text == element.end() || !text->is_string() || unicode::trim(text->get<std::string>()).empty()) continue;
      // A time that is present but not finite makes the segment unusable; a missing one has its default.
      const auto startValue = element.find("start");
      if (startValue != element.end() && startValue->is_number() && !std::isfinite(startValue->get<double>())) continue;
      const auto endValue = element.find("end");
      if (endValue != element.end() && endValue->is_number() && !std::isfinite(endValue->get<double>())) continue;
      CloudTimedSegment segment;
      segment.text = text->get<std::string>();
      segment.start = serverTime(element, "start").value_or(0);
      segment.end = std::max(serverTime(element, "end").value_or(segment.start + 2), segment.start);
      const auto words = element.find("words");
      if (words != element.end() && isArrayOfObjects(*words)) {
        std::vector<CloudTimedSegment::Word> read;
        bool valid = true;
        for (const auto& w : *words) {
          const auto word = w.find("word");
          const auto ws = serverTime(w, "start");
          const auto we = serverTime(w, "end");
          if (word == w.end() || !word->is_string() || !ws || !we) {
            valid = false;
            break;
          }
          read.push_back({word->get<std::string>(), *ws, std::max(*we, *ws)});
        }
        if (valid) segment.words = std::move(read);
      }
      out.push_back(std::move(segment));
    }
    return out;
  }
  const auto text = object.find("text");
  if (text != object.end() && text->is_string() && !unicode::trim(text->get<std::string>()).empty()) {
    const double end = std::isfinite(duration) ? std::max(duration, 0.0) : 0.0;
    out.push_back({0, end, text->get<std::string>(), {}});
  }
  return out;
}

std::vector<TranscriptionSegment> MurmoryCloudTranscriber::parseSegments(std::string_view bytes) {
  const json object = json::parse(bytes, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    throw CloudTranscriptionError::parseFailed("Response was not a valid JSON object");
  }
  std::vector<TranscriptionSegment> out;
  const auto segments = object.find("segments");
  if (segments != object.end() && isArrayOfObjects(*segments) && !segments->empty()) {
    for (const auto& element : *segments) {
      const auto text = element.find("text");
      const std::string trimmed = text != element.end() && text->is_string() ? unicode::trim(text->get<std::string>()) : "";
      if (trimmed.empty()) continue;
      const auto startValue = element.find("start");
      const auto endValue = element.find("end");
      if ((startValue != element.end() && startValue->is_number() && !std::isfinite(startValue->get<double>())) ||
          (endValue != element.end() && endValue->is_number() && !std::isfinite(endValue->get<double>()))) {
        continue;
      }
      const double start = serverTime(element, "start").value_or(0);
      const double end = std::max(serverTime(element, "end").value_or(start + 2), start);
      out.push_back({start, end, trimmed, TranscriptionEngine::Speaker::remote(1), std::nullopt});
    }
    return out;
  }
  const auto text = object.find("text");
  if (text != object.end() && text->is_string()) {
    const std::string trimmed = unicode::trim(text->get<std::string>());
    if (!trimmed.empty()) out.push_back({0, 5, trimmed, TranscriptionEngine::Speaker::remote(1), std::nullopt});
  }
  return out;
}

std::string MurmoryCloudTranscriber::failureMessage(int status, std::string_view body) {
  if (status == 429) return "Murmory Cloud: The service is busy. Try again in a minute.";
  if (status == 413) return "Murmory Cloud: This recording is too large for cloud transcription.";
  if (status >= 500 && status <= 599) {
    return "Murmory Cloud: The service had a problem (HTTP " + std::to_string(status) + "). Try again later.";
  }
  if (auto message = MurmoryCloudErrorBody::message(body)) return "Murmory Cloud: " + *message;
  return "Murmory Cloud: HTTP " + std::to_string(status);
}

std::vector<TranscriptionSegment> MurmoryCloudTranscriber::stitchedTranscript(
    const std::vector<CloudChunkPlan>& plans, const std::vector<std::vector<CloudTimedSegment>>& results,
    double sampleRate) {
  std::vector<CloudChunkTranscript> chunks;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    chunks.push_back({static_cast<double>(plans[i].startFrame) / sampleRate,
                      static_cast<double>(plans[i].endFrame) / sampleRate, plans[i].overlapsPrevious,
                      i < results.size() ? results[i] : std::vector<CloudTimedSegment>{}});
  }
  std::vector<TranscriptionSegment> out;
  for (const auto& segment : CloudTranscriptStitcher::stitch(chunks)) {
    std::string text = unicode::trim(segment.text);
    if (text.empty()) continue;
    out.push_back({segment.start, segment.end, std::move(text), TranscriptionEngine::Speaker::remote(1), std::nullopt});
  }
  return out;
}

bool MurmoryCloudTranscriber::shouldRetryStatus(int status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

std::optional<double> MurmoryCloudTranscriber::retryAfter(const platform::HttpHead& response) {
  return GeminiRequestRetry::retryAfterSeconds(response);
}

namespace {

const platform::Logger& transcriberLog() {
  static const platform::Logger log("MurmoryCloudTranscriber");
  return log;
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CloudRequestFailure& f) {
    if (f.kind == CloudRequestFailure::Kind::unauthorized) return "HTTP 401";
    if (f.kind == CloudRequestFailure::Kind::invalidResponse) return "not an HTTP response";
    return "HTTP " + std::to_string(f.code);
  } catch (const CloudUnreadableAnswer& e) {
    return e.what();
  } catch (const platform::Error& e) {
    return "URL error " + std::to_string(e.rawCode());
  } catch (...) {
    return "error";
  }
}

bool shouldRetryChunk(const std::exception_ptr& error) {
  if (GeminiRequestRetry::isCancellation(error)) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CloudRequestFailure& f) {
    if (f.kind == CloudRequestFailure::Kind::status) return MurmoryCloudTranscriber::shouldRetryStatus(f.code);
    return f.kind == CloudRequestFailure::Kind::invalidResponse;
  } catch (const CloudUnreadableAnswer&) {
    return true;
  } catch (const platform::UrlError& e) {
    return defaultShouldRetryUrlError(e);
  } catch (...) {
    return false;
  }
}

}  // namespace

asio::awaitable<std::vector<CloudTimedSegment>> MurmoryCloudTranscriber::sendChunk(
    platform::HttpClient& client, const platform::HttpRequest& request, int number, int of, double duration,
    const std::string& sessionToken, const SessionRejected& onSessionRejected, const Sleeper& sleep) {
  transcriberLog().info("Murmory Cloud: sending chunk {}/{}, {} bytes", number, of, request.body.size());
  auto attempt = [&client, &request, duration]() -> asio::awaitable<std::vector<CloudTimedSegment>> {
    platform::HttpResult result;
    try {
      result = co_await client.fetch(request, maxTranscriptBytes);
    } catch (const platform::UrlError& error) {
      if (error.code() == platform::UrlErrorCode::dataLengthExceedsMaximum)
        throw CloudUnreadableAnswer("Response was too large");
      throw;
    }
    if (result.head.status == 401) throw CloudRequestFailure{CloudRequestFailure::Kind::unauthorized, 401, {}, {}};
    if (result.head.status != 200) {
      throw CloudRequestFailure{CloudRequestFailure::Kind::status, result.head.status,
                                unicode::prefixBytes(result.body, 64u << 10), retryAfter(result.head)};
    }
    co_return parseChunkSegments(result.body, duration);
  };
  std::function<bool(std::exception_ptr)> shouldRetry = shouldRetryChunk;
  RetryServerDelay serverDelay = [](std::exception_ptr error) -> std::optional<double> {
    try {
      std::rethrow_exception(error);
    } catch (const CloudRequestFailure& f) {
      if (f.retryAfter) return std::min(*f.retryAfter, maxServerDelay);
    } catch (...) {
      // Not one of the kinds above: the held failure is decided on below.
    }
    return std::nullopt;
  };
  RetryObserver onRetry = [number, of](int failed, std::exception_ptr error, double wait) {
    transcriberLog().error("Murmory Cloud: chunk {}/{} failed on try {} ({}); trying again in {}s", number, of, failed,
                           platform::pub(describe(error)), platform::pub(fmt::format("{:.1f}", wait)));
  };
  std::shared_ptr<ServiceClock> clock = std::make_shared<SleeperServiceClock>(sleep);
  const RetryPolicy policy{chunkAttempts, chunkBaseDelay, chunkMaxDelay};
  std::exception_ptr failure;
  try {
    co_return co_await withRetry(policy, std::move(shouldRetry), std::move(serverDelay), std::move(onRetry),
                                 std::move(attempt), std::move(clock));
  } catch (...) {
    failure = std::current_exception();
  }
  // The error the user sees; a refused session is handed back first.
  bool unauthorized = false;
  try {
    std::rethrow_exception(failure);
  } catch (const CloudRequestFailure& f) {
    if (f.kind == CloudRequestFailure::Kind::invalidResponse) {
      throw CloudTranscriptionError::serviceError("Murmory Cloud: The service sent an invalid response.");
    }
    if (f.kind == CloudRequestFailure::Kind::status) {
      throw CloudTranscriptionError::serviceError(failureMessage(f.code, f.body));
    }
    unauthorized = true;
  } catch (const CloudUnreadableAnswer& e) {
    throw CloudTranscriptionError::parseFailed(e.what());
  }
  if (unauthorized) {
    if (onSessionRejected) co_await onSessionRejected(sessionToken);
    throw CloudAccessRequiredError(CloudFeature::transcription);
  }
  std::rethrow_exception(failure);
}

namespace {

struct UploadGroup {
  UploadGroup(asio::any_io_executor executor, int count)
      : results(static_cast<std::size_t>(count)), wake(executor, asio::steady_timer::time_point::max()) {}
  std::vector<std::vector<CloudTimedSegment>> results;
  std::exception_ptr failure;
  int inFlight = 0;
  int stored = 0;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  asio::steady_timer wake;

  void cancelAll() {
    for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  }
};

asio::awaitable<std::vector<CloudTimedSegment>> uploadOne(platform::HttpClient& client, platform::HttpRequest request,
                                                          int number, int of, double duration,
                                                          const std::string& sessionToken,
                                                          const MurmoryCloudTranscriber::SessionRejected& onRejected,
                                                          const MurmoryCloudTranscriber::Sleeper& sleep) {
  co_return co_await MurmoryCloudTranscriber::sendChunk(client, request, number, of, duration, sessionToken, onRejected,
                                                        sleep);
}

// Waits until a child reports; false when the caller itself was cancelled.
asio::awaitable<bool> awaitChange(UploadGroup& group) {
  group.wake.expires_at(asio::steady_timer::time_point::max());
  co_await group.wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<std::vector<std::vector<CloudTimedSegment>>> MurmoryCloudTranscriber::uploadChunks(
    platform::HttpClient& client, int count, const std::function<platform::HttpRequest(int)>& buildRequest,
    const std::function<double(int)>& duration, int maxInFlight, const std::string& sessionToken,
    const SessionRejected& onSessionRejected, const Sleeper& sleep) {
  const RequestBuilder build = [&buildRequest](int index) -> asio::awaitable<platform::HttpRequest> {
    co_return buildRequest(index);
  };
  co_return co_await uploadChunks(client, count, build, duration, maxInFlight, sessionToken, onSessionRejected, sleep);
}

asio::awaitable<std::vector<std::vector<CloudTimedSegment>>> MurmoryCloudTranscriber::uploadChunks(
    platform::HttpClient& client, int count, const RequestBuilder& buildRequest,
    const std::function<double(int)>& duration, int maxInFlight, const std::string& sessionToken,
    const SessionRejected& onSessionRejected, const Sleeper& sleep) {
  auto executor = co_await asio::this_coro::executor;
  auto group = std::make_shared<UploadGroup>(executor, count);
  maxInFlight = std::max(1, maxInFlight);
  bool callerCancelled = false;
  auto onDone = [group](int index) {
    return [group, index](std::exception_ptr error, std::vector<CloudTimedSegment> segments) {
      --group->inFlight;
      if (error) {
        if (!group->failure) {
          group->failure = error;
          group->cancelAll();
        }
      } else {
        group->results[static_cast<std::size_t>(index)] = std::move(segments);
        ++group->stored;
        transcriberLog().info("Murmory Cloud: {}/{} chunks transcribed", group->stored,
                              static_cast<int>(group->results.size()));
      }
      group->wake.cancel();
    };
  };
  for (int i = 0; i < count && !group->failure && !callerCancelled; ++i) {
    // The next body is built before a slot is awaited, so it is ready when one frees up. A
    // failure to build it (or a cancellation meanwhile) stops the uploads in flight first.
    platform::HttpRequest request;
    std::exception_ptr buildFailure;
    try {
      request = co_await buildRequest(i);
    } catch (...) {
      buildFailure = std::current_exception();
    }
    if (buildFailure) {
      if (GeminiRequestRetry::isCancellation(buildFailure)) callerCancelled = true;
      else group->failure = buildFailure;
      group->cancelAll();
      break;
    }
    while (group->inFlight >= maxInFlight && !group->failure && !callerCancelled) {
      callerCancelled = !(co_await awaitChange(*group));
    }
    if (group->failure || callerCancelled) break;
    auto signal = std::make_shared<asio::cancellation_signal>();
    group->signals.push_back(signal);
    ++group->inFlight;
    platform::spawn(executor,
                   uploadOne(client, std::move(request), i + 1, count, duration(i), sessionToken, onSessionRejected,
                             sleep),
                   asio::bind_cancellation_slot(signal->slot(), onDone(i)));
  }
  if (callerCancelled) group->cancelAll();
  // The children use the caller's references: they must all have stopped before returning.
  if (group->inFlight > 0) co_await asio::this_coro::reset_cancellation_state();
  while (group->inFlight > 0) {
    if (!(co_await awaitChange(*group))) {
      callerCancelled = true;
      group->cancelAll();
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  if (callerCancelled) throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "cancelled");
  if (group->failure) std::rethrow_exception(group->failure);
  co_return std::move(group->results);
}

asio::awaitable<std::vector<TranscriptionSegment>> MurmoryCloudTranscriber::sendWholeFile(
    platform::HttpClient& client, const platform::HttpRequest& request, const std::string& sessionToken,
    const SessionRejected& onSessionRejected) {
  platform::HttpResult result;
  try {
    result = co_await client.fetch(request, maxTranscriptBytes);
  } catch (const platform::UrlError& error) {
    if (error.code() != platform::UrlErrorCode::dataLengthExceedsMaximum) throw;
    throw CloudTranscriptionError::parseFailed("Response was too large");
  }
  if (result.head.status == 401) {
    if (onSessionRejected) co_await onSessionRejected(sessionToken);
    throw CloudAccessRequiredError(CloudFeature::transcription);
  }
  if (result.head.status != 200) {
    throw CloudTranscriptionError::serviceError(failureMessage(result.head.status, result.body));
  }
  co_return parseSegments(result.body);
}

namespace {

asio::awaitable<bool> callerCancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The error a failed preparation step ends the transcription with.
[[noreturn]] void preparationFailure(const std::exception_ptr& error, const std::string& step, bool cancelled) {
  if (cancelled || GeminiRequestRetry::isCancellation(error)) platform::throwCancelled();
  transcriberLog().error("Murmory Cloud: could not prepare the recording while {}: {}", platform::pub(step),
                         platform::failure(error));
  throw CloudTranscriptionError::audioPreparationFailed();
}

// The mix-down's folder, removed when the last user (the transcription, or an encoding still
// finishing after a cancellation) lets go.
struct PreparedMix {
  AudioTrackExtractor::PreparedTranscriptionAudio audio;
  ~PreparedMix() {
    std::error_code ignored;
    std::filesystem::remove_all(audio.tempDirectory, ignored);
  }
};

}  // namespace

MurmoryCloudTranscriber::MixDown MurmoryCloudTranscriber::standardMixDown() {
  return [](const std::filesystem::path& recording, std::stop_token stop) {
    return AudioTrackExtractor().prepareTranscriptionReadyMonoWav(recording, stop);
  };
}

MurmoryCloudTranscriber::MurmoryCloudTranscriber(std::shared_ptr<platform::HttpClient> client, std::string apiBase,
                                                 SessionRejected onSessionRejected, std::optional<std::string> prompt,
                                                 CloudChunkingConfiguration chunking, Sleeper sleep, MixDown mixDown)
    : client_(std::move(client)),
      apiBase_(std::move(apiBase)),
      onSessionRejected_(std::move(onSessionRejected)),
      prompt_(std::move(prompt)),
      chunking_(chunking),
      sleep_(sleep ? std::move(sleep) : GeminiTranscriber::realSleeper()),
      mixDown_(mixDown ? std::move(mixDown) : standardMixDown()) {}

std::optional<std::string> MurmoryCloudTranscriber::namesPrompt(const std::optional<UserIdentity>& identity) {
  if (!identity) return std::nullopt;
  std::string joined;
  for (const auto& name : identity->allNames()) joined += (joined.empty() ? "" : ", ") + name;
  if (joined.empty()) return std::nullopt;
  return joined;
}

asio::awaitable<std::vector<TranscriptionSegment>> MurmoryCloudTranscriber::transcribe(std::filesystem::path audio,
                                                                                        std::string sessionToken) {
  if (sessionToken.empty()) throw CloudAccessRequiredError(CloudFeature::transcription);
  if (apiBase_.empty()) throw CloudTranscriptionError::serviceError(notConfiguredMessage);
  std::error_code existsError;
  if (!std::filesystem::is_regular_file(audio, existsError)) throw CloudTranscriptionError::audioFileNotFound();

  std::shared_ptr<const PreparedMix> prepared;
  std::exception_ptr mixFailure;
  try {
    auto mix = [mixDown = mixDown_, audio](std::stop_token stop) {
      auto made = std::make_shared<PreparedMix>();
      made->audio = mixDown(audio, stop);
      return std::shared_ptr<const PreparedMix>(std::move(made));
    };
    prepared = co_await platform::offload(std::move(mix));
  } catch (...) {
    mixFailure = std::current_exception();
  }
  const bool cancelled = co_await callerCancelled();
  if (mixFailure && (cancelled || GeminiRequestRetry::isCancellation(mixFailure))) platform::throwCancelled();
  if (mixFailure) {
    transcriberLog().error("Murmory Cloud: could not mix the recording down ({}); sending the file as it is",
                           platform::failure(mixFailure));
    const auto request = makeFileRequest(apiBase_, audio, sessionToken, prompt_);
    std::error_code sizeError;
    const auto bytes = std::filesystem::file_size(audio, sizeError);
    transcriberLog().info("Uploading {} bytes to Murmory Cloud Transcription...",
                          static_cast<std::uint64_t>(sizeError ? 0 : bytes));
    co_return co_await sendWholeFile(*client_, request, sessionToken, onSessionRejected_);
  }
  auto wav = std::shared_ptr<const AudioTrackExtractor::PreparedTranscriptionAudio>(prepared, &prepared->audio);
  prepared.reset();
  co_return co_await transcribeMix(std::move(wav), sessionToken);
}

asio::awaitable<std::vector<TranscriptionSegment>> MurmoryCloudTranscriber::transcribeMix(
    std::shared_ptr<const AudioTrackExtractor::PreparedTranscriptionAudio> prepared, const std::string& sessionToken) {
  struct Planned {
    std::shared_ptr<const CloudChunkAudio> audio;
    std::vector<CloudChunkPlan> plan;
  };
  Planned planned;
  std::exception_ptr planFailure;
  try {
    auto plan = [prepared, chunking = chunking_](std::stop_token stop) {
      auto audio = std::make_shared<const CloudChunkAudio>(prepared->wavURL);
      auto read = [&audio, &stop](std::int64_t first, std::int64_t last) {
        if (stop.stop_requested()) platform::throwCancelled();
        return audio->samples(first, last);
      };
      auto plans = CloudChunkPlanner::plan(audio->frameCount(), audio->sampleRate(), chunking, read);
      return Planned{std::move(audio), std::move(plans)};
    };
    planned = co_await platform::offload(std::move(plan));
  } catch (...) {
    planFailure = std::current_exception();
  }
  if (planFailure) {
    const bool cancelled = co_await callerCancelled();
    preparationFailure(planFailure, "planning the chunks", cancelled);
  }
  if (planned.plan.empty()) throw CloudTranscriptionError::audioPreparationFailed();
  const double sampleRate = planned.audio->sampleRate();
  const auto count = static_cast<int>(planned.plan.size());
  const double seconds = static_cast<double>(planned.audio->frameCount()) / sampleRate;
  transcriberLog().info("Sending {}s of mixed-down audio to Murmory Cloud in {} request{}",
                        static_cast<std::int64_t>(std::round(seconds)), count, platform::pub(count == 1 ? "" : "s"));

  // Chunk files are encoded one after another on a worker, each removed once its body is read.
  const RequestBuilder build = [this, &planned, &prepared, &sessionToken](int i) -> asio::awaitable<platform::HttpRequest> {
    const CloudChunkPlan chunk = planned.plan[static_cast<std::size_t>(i)];
    const auto file = prepared->tempDirectory / ("chunk-" + std::to_string(i + 1) + ".m4a");
    std::string bytes;
    std::exception_ptr encodeFailure;
    try {
      auto encode = [audio = planned.audio, owner = prepared, chunk, file](std::stop_token stop) {
        std::string read;
        try {
          audio->write(chunk, file, stop);
          std::ifstream in(file, std::ios::binary);
          read.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          if (in.bad()) throw std::runtime_error("The chunk file could not be read back.");
        } catch (...) {
          std::error_code ignored;
          std::filesystem::remove(file, ignored);
          throw;
        }
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return read;
      };
      bytes = co_await platform::offload(std::move(encode));
    } catch (...) {
      encodeFailure = std::current_exception();
    }
    if (encodeFailure) {
      const bool cancelled = co_await callerCancelled();
      preparationFailure(encodeFailure, "encoding chunk " + std::to_string(i + 1), cancelled);
    }
    co_return makeRequest(apiBase_, bytes, "meeting-" + std::to_string(i + 1) + ".m4a", "audio/mp4", sessionToken,
                          prompt_, chunking_.requestTimeout);
  };
  const std::function<double(int)> duration = [&planned, sampleRate](int i) {
    const auto& chunk = planned.plan[static_cast<std::size_t>(i)];
    return static_cast<double>(chunk.endFrame - chunk.startFrame) / sampleRate;
  };
  const auto results = co_await uploadChunks(*client_, count, build, duration, chunking_.maxConcurrentUploads,
                                             sessionToken, onSessionRejected_, sleep_);
  co_return stitchedTranscript(planned.plan, results, sampleRate);
}

}  // namespace murmory::ai
