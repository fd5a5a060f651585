#include "Intelligence/DeepgramTranscriber.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "Platform/Logger.h"
#include "Platform/Unicode.h"

// g++ 12 reports asio's coroutine frames as a mismatched new and delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using nlohmann::json;

DeepgramError DeepgramError::networkError(const std::string& underlying) {
  return DeepgramError(DeepgramErrorCode::networkError, "Network error: " + underlying);
}
DeepgramError DeepgramError::invalidResponse(const std::string& text) {
  return DeepgramError(DeepgramErrorCode::invalidResponse, "Invalid Deepgram API response: " + text);
}
DeepgramError DeepgramError::apiError(const std::string& text) {
  return DeepgramError(DeepgramErrorCode::apiError, "Deepgram API error: " + text);
}
DeepgramError DeepgramError::parseError(const std::string& text) {
  return DeepgramError(DeepgramErrorCode::parseError, "Failed to parse Deepgram transcription: " + text);
}
DeepgramError DeepgramError::missingAPIKey() {
  return DeepgramError(DeepgramErrorCode::missingAPIKey, "Deepgram API key is not configured");
}
DeepgramError DeepgramError::audioEncodingFailed() {
  return DeepgramError(DeepgramErrorCode::audioEncodingFailed, "Failed to encode audio file for Deepgram");
}

namespace {

std::string percentEncoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

// A server number as an integer only when it is one and fits.
std::optional<std::int64_t> integerOf(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
  }
  const double value = it->get<double>();
  if (!std::isfinite(value) || value != std::floor(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Missing: the fallback; not finite: none (the segment is dropped); else at least 0.
std::optional<double> timeOf(const json& object, const char* key, double fallback) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return std::max(value, 0.0);
}

TranscriptionSegment segmentOf(double start, double end, std::string text, std::int64_t channel,
                               std::optional<std::int64_t> speaker) {
  TranscriptionSegment segment;
  segment.start = start;
  segment.end = std::max(end, start);
  segment.text = std::move(text);
  if (channel == 0) {
    segment.speaker = TranscriptionEngine::Speaker::user();
    segment.microphoneSpeaker = speaker;
  } else {
    segment.speaker = TranscriptionEngine::Speaker::remote(speaker.value_or(0));
  }
  return segment;
}

bool isArrayOfObjects(const json& value) {
  if (!value.is_array()) return false;
  return std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_object(); });
}

}  // namespace

std::optional<std::string> DeepgramTranscriber::requestURL(const std::string& model,
                                                          const std::vector<std::string>& keyterms,
                                                          const std::string& host) {
  std::string base = host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.rfind("https://", 0) != 0 && base.rfind("http://", 0) != 0) return std::nullopt;
  if (base.find_first_of("?#", 0) != std::string::npos) return std::nullopt;
  std::string url = base + "/v1/listen?model=" + percentEncoded(model) +
                    "&multichannel=true&diarize=true&punctuate=true&utterances=true";
  for (const auto& term : keyterms) url += "&keyterm=" + percentEncoded(term);
  return url;
}

std::vector<TranscriptionSegment> DeepgramTranscriber::parseDeepgramResponse(std::string_view body) {
  const json root = json::parse(body, nullptr, false);
  if (root.is_discarded() || !root.is_object() || !root.contains("results") || !root["results"].is_object()) {
    throw DeepgramError::parseError("Could not parse root results object");
  }
  const json& results = root["results"];
  std::vector<TranscriptionSegment> out;
  const auto utterances = results.find("utterances");
  if (utterances != results.end() && isArrayOfObjects(*utterances) && !utterances->empty()) {
    for (const auto& u : *utterances) {
      const auto transcript = u.find("transcript");
      const std::string text = transcript != u.end() && transcript->is_string() ? transcript->get<std::string>() : "";
      if (text.empty()) continue;
      const auto start = timeOf(u, "start", 0);
      if (!start) continue;
      const auto end = timeOf(u, "end", *start + 1);
      if (!end) continue;
      out.push_back(segmentOf(*start, *end, text, integerOf(u, "channel").value_or(0), integerOf(u, "speaker")));
    }
  } else if (const auto channels = results.find("channels"); channels != results.end() && isArrayOfObjects(*channels)) {
    for (std::size_t c = 0; c < channels->size(); ++c) {
      const auto& channel = (*channels)[c];
      const auto alternatives = channel.find("alternatives");
      if (alternatives == channel.end() || !isArrayOfObjects(*alternatives) || alternatives->empty()) continue;
      const auto& first = alternatives->front();
      const auto outer = first.find("paragraphs");
      if (outer == first.end() || !outer->is_object()) continue;
      const auto paragraphs = outer->find("paragraphs");
      if (paragraphs == outer->end() || !isArrayOfObjects(*paragraphs)) continue;
      for (const auto& p : *paragraphs) {
        std::string text;
        const auto sentences = p.find("sentences");
        if (sentences != p.end() && sentences->is_array()) {
          for (const auto& s : *sentences) {
            if (!s.is_object()) continue;
            const auto t = s.find("text");
            if (t == s.end() || !t->is_string()) continue;
            if (!text.empty()) text += ' ';
            text += t->get<std::string>();
          }
        }
        if (text.empty()) continue;
        const auto start = timeOf(p, "start", 0);
        const auto end = start ? timeOf(p, "end", 0) : std::nullopt;
        if (!start || !end) continue;
        out.push_back(segmentOf(*start, *end, text, static_cast<std::int64_t>(c), integerOf(p, "speaker")));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

std::string DeepgramTranscriber::errorText(int status, std::string_view body) {
  if (!platform::unicode::isValidUtf8(body)) return "Status code " + std::to_string(status);
  return platform::unicode::prefixCharacters(body, 300);
}

namespace {

const platform::Logger& deepgramLog() {
  static const platform::Logger log("DeepgramTranscriber");
  return log;
}

// Removes a temporary prepared file when the call ends, however it ends.
struct TemporaryFile {
  std::filesystem::path path;
  bool owned;
  ~TemporaryFile() {
    if (!owned) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

}  // namespace

asio::awaitable<std::vector<TranscriptionSegment>> DeepgramTranscriber::sendPrepared(
    platform::HttpClient& client, const std::filesystem::path& file, bool temporary, const std::string& apiKey,
    const std::string& model, const std::vector<std::string>& keyterms, const std::string& host) {
  TemporaryFile prepared{file, temporary};
  if (apiKey.empty()) throw DeepgramError::missingAPIKey();
  std::error_code sizeError;
  const auto bytes = std::filesystem::file_size(file, sizeError);
  if (sizeError) throw DeepgramError::audioEncodingFailed();
  deepgramLog().info("Sending {} bytes to Deepgram Nova-3 API...", static_cast<std::uint64_t>(bytes));
  const auto started = std::chrono::steady_clock::now();
  const auto url = requestURL(model, keyterms, host);
  if (!url) throw DeepgramError::invalidResponse("Could not construct Deepgram URL");
  platform::HttpRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Authorization", "Token " + apiKey}, {"Content-Type", "audio/mp4"}};
  request.bodyFile = file;
  request.idleTimeout = 60;
  platform::HttpResult result;
  std::optional<std::string> transportFailure;
  try {
    result = co_await client.fetch(request, maxTranscriptBytes);
  } catch (const platform::UrlError& error) {
    if (error.code() == platform::UrlErrorCode::cancelled) throw;
    if (error.code() == platform::UrlErrorCode::dataLengthExceedsMaximum) {
      // An answer too long to read is as unparsable as a broken one.
      result.head.status = 200;
      result.body.clear();
    } else {
      transportFailure = error.what();
    }
  }
  if (transportFailure) throw DeepgramError::networkError(*transportFailure);
  if (result.head.status != 200) {
    const std::string text = errorText(result.head.status, result.body);
    deepgramLog().error("Deepgram API error ({}): {}", result.head.status, text);
    throw DeepgramError::apiError("Deepgram returned HTTP " + std::to_string(result.head.status) + ": " + text);
  }
  auto segments = parseDeepgramResponse(result.body);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  deepgramLog().info("Deepgram transcription complete: {} segments in {}s", segments.size(),
                     platform::pub(fmt::format("{:.1f}", seconds)));
  co_return segments;
}

}  // namespace murmory::ai
