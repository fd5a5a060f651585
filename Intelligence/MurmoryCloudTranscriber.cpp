#include "Intelligence/MurmoryCloudTranscriber.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <random>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "Intelligence/CloudAccessRequiredError.h"
#include "Intelligence/GeminiRequestBuilder.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Intelligence/MurmoryCloudErrorBody.h"
#include "Platform/Unicode.h"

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

std::string MurmoryCloudTranscriber::newBoundary() {
  std::random_device device;
  std::uniform_int_distribution<int> nibble(0, 15);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uuid;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    int v = nibble(device);
    if (i == 12) v = 4;                  // version 4
    if (i == 16) v = 8 | (v & 3);        // RFC 4122 variant
    uuid += hex[v];
  }
  return "Boundary-" + uuid;
}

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

double jitterFactor() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.5, std::nextafter(1.0, 2.0))(engine);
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
  std::exception_ptr failure;
  for (int attempt = 1;; ++attempt) {
    failure = nullptr;
    try {
      platform::HttpResult result = co_await client.fetch(request, maxTranscriptBytes);
      if (result.head.status == 401) throw CloudRequestFailure{CloudRequestFailure::Kind::unauthorized, 401, {}, {}};
      if (result.head.status != 200) {
        throw CloudRequestFailure{CloudRequestFailure::Kind::status, result.head.status,
                                  unicode::prefixBytes(result.body, 64u << 10), retryAfter(result.head)};
      }
      co_return parseChunkSegments(result.body, duration);
    } catch (const platform::UrlError& error) {
      failure = error.code() == platform::UrlErrorCode::dataLengthExceedsMaximum
                    ? std::make_exception_ptr(CloudUnreadableAnswer("Response was too large"))
                    : std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (attempt >= chunkAttempts || !shouldRetryChunk(failure)) break;
    double backoff = std::min(chunkMaxDelay, chunkBaseDelay * std::pow(2.0, attempt - 1)) * jitterFactor();
    if (!std::isfinite(backoff) || backoff < 0) backoff = 0;
    double wait = backoff;
    try {
      std::rethrow_exception(failure);
    } catch (const CloudRequestFailure& f) {
      if (f.retryAfter && std::min(*f.retryAfter, maxServerDelay) >= backoff) wait = std::min(*f.retryAfter, maxServerDelay);
    } catch (...) {
    }
    transcriberLog().error("Murmory Cloud: chunk {}/{} failed on try {} ({}); trying again in {}s", number, of, attempt,
                           platform::pub(describe(failure)), platform::pub(fmt::format("{:.1f}", wait)));
    co_await sleep(wait);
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
    platform::HttpRequest request = buildRequest(i);
    while (group->inFlight >= maxInFlight && !group->failure && !callerCancelled) {
      callerCancelled = !(co_await awaitChange(*group));
    }
    if (group->failure || callerCancelled) break;
    auto signal = std::make_shared<asio::cancellation_signal>();
    group->signals.push_back(signal);
    ++group->inFlight;
    asio::co_spawn(executor,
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

}  // namespace murmory::ai
