#include "Intelligence/GeminiRequestBuilder.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "Intelligence/GeminiStructuredResponseParser.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/AudioFileDecoder.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

using nlohmann::json;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("GeminiTranscriber");
  return log;
}

std::string megabytes(std::size_t bytes) { return std::to_string(bytes / 1'000'000); }

platform::HttpRequest baseRequest(const std::string& url, const std::string& apiKey, std::string body) {
  if (body.size() > GeminiRequestBuilder::maxEncodedBodyBytes) {
    throw GeminiRequestBuildError::encodedRequestTooLarge(body.size());
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey}};
  request.body = std::move(body);
  request.idleTimeout = GeminiRequestBuilder::requestTimeout;
  request.maxRedirects = 0;
  return request;
}

std::string serialized(const json& body) {
  try {
    return body.dump();
  } catch (const json::exception&) {
    // Text that is not UTF-8 (a prompt, a model id) cannot be written as JSON.
    throw GeminiRequestBuildError::invalidBody();
  }
}

std::string endpoint(const std::string& baseURL, const std::string& path) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.rfind("https://", 0) != 0 && base.rfind("http://", 0) != 0) throw GeminiRequestBuildError::invalidEndpoint();
  return base + path;
}

}  // namespace

GeminiRequestBuildError GeminiRequestBuildError::encodedRequestTooLarge(std::size_t bytes) {
  return GeminiRequestBuildError(GeminiRequestBuildErrorCode::encodedRequestTooLarge,
                                 "Encoded Gemini request is too large (" + megabytes(bytes) + " MB).", bytes);
}
GeminiRequestBuildError GeminiRequestBuildError::invalidEndpoint() {
  return GeminiRequestBuildError(GeminiRequestBuildErrorCode::invalidEndpoint,
                                 "Could not create the Gemini transcription endpoint.", 0);
}
GeminiRequestBuildError GeminiRequestBuildError::invalidBody() {
  return GeminiRequestBuildError(GeminiRequestBuildErrorCode::invalidBody,
                                 "Could not encode the Gemini transcription request.", 0);
}

GeminiHTTPError GeminiHTTPError::httpStatus(int status, std::optional<double> retryAfter) {
  return GeminiHTTPError(GeminiHTTPErrorCode::httpStatus, "Gemini answered HTTP " + std::to_string(status) + ".",
                         status, retryAfter);
}
GeminiHTTPError GeminiHTTPError::invalidHTTPResponse() {
  return GeminiHTTPError(GeminiHTTPErrorCode::invalidHTTPResponse, "Gemini sent an answer that is not HTTP.", 0,
                         std::nullopt);
}

bool GeminiRequestBuilder::isValidModelId(std::string_view model) {
  if (model.empty()) return false;
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  // "." and ".." would walk the path.
  return model != "." && model != "..";
}

std::string GeminiRequestBuilder::base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

platform::HttpRequest GeminiRequestBuilder::buildInteractionsRequest(std::string_view audioData,
                                                                     const std::string& apiKey,
                                                                     const std::string& model,
                                                                     const std::string& baseURL) {
  if (!isValidModelId(model)) throw GeminiRequestBuildError::invalidEndpoint();
  const std::string url = endpoint(baseURL, "/v1beta/interactions");
  json body = {
      {"model", model},
      {"input", json::array({{{"type", "audio"}, {"data", base64(audioData)}, {"mime_type", "audio/mp4"}}})},
      {"generation_config",
       {{"transcription_config",
         {{"mode",
           {{"type", "verbatim"}, {"diarization_mode", "speaker"}, {"timestamp_granularities", json::array({"word"})}}}}}}}};
  return baseRequest(url, apiKey, serialized(body));
}

platform::HttpRequest GeminiRequestBuilder::buildGenerateContentRequest(std::string_view audioData,
                                                                        const std::string& apiKey,
                                                                        const std::string& model,
                                                                        const std::string& prompt,
                                                                        const std::string& baseURL) {
  if (!isValidModelId(model)) throw GeminiRequestBuildError::invalidEndpoint();
  const std::string url = endpoint(baseURL, "/v1beta/models/" + model + ":generateContent");
  const json segmentProperties = {{"start", {{"type", "number"}}},
                                  {"end", {{"type", "number"}}},
                                  {"speaker", {{"type", "string"}}},
                                  {"text", {{"type", "string"}}}};
  const json schema = {
      {"type", "object"},
      {"properties",
       {{"segments",
         {{"type", "array"},
          {"items",
           {{"type", "object"},
            {"properties", segmentProperties},
            {"required", json::array({"start", "end", "speaker", "text"})},
            {"propertyOrdering", json::array({"start", "end", "speaker", "text"})}}}}}}},
      {"required", json::array({"segments"})},
      {"propertyOrdering", json::array({"segments"})}};
  json generationConfig = {{"temperature", 0},
                           {"maxOutputTokens", 8192},
                           {"responseMimeType", "application/json"},
                           {"responseSchema", schema}};
  if (platform::unicode::lowercased(model).find("transcribe") != std::string::npos) {
    generationConfig["audioTranscriptionConfig"] = {{"diarization", true}};
  } else {
    generationConfig["thinkingConfig"] = {{"thinkingLevel", "minimal"}};
  }
  json body = {
      {"contents",
       json::array({{{"parts", json::array({{{"inline_data", {{"mime_type", "audio/mp4"}, {"data", base64(audioData)}}}},
                                            {{"text", prompt}}})}}})},
      {"generationConfig", generationConfig}};
  return baseRequest(url, apiKey, serialized(body));
}

const std::set<int> GeminiRequestRetry::retryableHTTPStatuses = {408, 425, 429, 500, 502, 503, 504};

bool defaultShouldRetryUrlError(const platform::UrlError& error) {
  switch (error.rawCode()) {
    case -1001: case -1003: case -1004: case -1005: case -1006: case -1008: case -1009: case -1011:
      return true;
    default:
      return false;
  }
}

bool GeminiRequestRetry::isCancellation(const std::exception_ptr& error) { return platform::isCancellation(error); }

bool GeminiRequestRetry::shouldRetry(const std::exception_ptr& error) {
  if (isCancellation(error)) return false;
  try {
    std::rethrow_exception(error);
  } catch (const GeminiHTTPError& e) {
    return e.code() == GeminiHTTPErrorCode::httpStatus && retryableHTTPStatuses.count(e.status()) > 0;
  } catch (const platform::UrlError& e) {
    // A status the client refused stands for itself, not for a transport failure.
    if (e.httpStatus()) return retryableHTTPStatuses.count(*e.httpStatus()) > 0;
    return defaultShouldRetryUrlError(e);
  } catch (...) {
    return false;
  }
}

std::optional<double> GeminiRequestRetry::retryAfterSeconds(const platform::HttpHead& response) {
  const auto header = response.header("Retry-After");
  if (!header) return std::nullopt;
  const std::string text = platform::unicode::trim(*header);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

std::string GeminiRequestRetry::classify(const platform::HttpResult& result) {
  if (result.head.status == 200) return result.body;
  const std::string message = GeminiStructuredResponseParser::apiErrorMessage(result.body).value_or("no message");
  logger().error("Gemini HTTP {}: {}", platform::pub(result.head.status), message);
  throw GeminiHTTPError::httpStatus(result.head.status, retryAfterSeconds(result.head));
}

}  // namespace murmory::ai
