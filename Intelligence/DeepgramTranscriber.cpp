#include "Intelligence/DeepgramTranscriber.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "Intelligence/CloudChunkAudio.h"
#include "Intelligence/CloudWorkFolder.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/AacFileWriter.h"
#include "Platform/Runtime/AudioAssetReader.h"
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

// One track of the export: what its reader has delivered, as runs on the recording's sample line.
struct ExportChannel {
  struct Run {
    std::int64_t start = 0;
    std::vector<float> samples;
  };
  std::unique_ptr<platform::AudioAssetReader> reader;
  std::deque<Run> runs;
  std::int64_t reach = 0;  // the end of what was delivered
  bool ended = false;

  // The sample at `index` (silence where nothing was delivered); runs before it are let go.
  float at(std::int64_t index) {
    while (!runs.empty() && runs.front().start + static_cast<std::int64_t>(runs.front().samples.size()) <= index)
      runs.pop_front();
    if (runs.empty() || index < runs.front().start) return 0;
    return runs.front().samples[static_cast<std::size_t>(index - runs.front().start)];
  }
};

}  // namespace

bool DeepgramTranscriber::exportAudio(const std::filesystem::path& recording, const std::filesystem::path& target,
                                      std::stop_token stop) {
  const platform::AudioAsset asset = platform::AudioAsset::open(recording, stop);
  if (asset.audioTracks().empty()) return false;
  const std::size_t count = std::min<std::size_t>(2, asset.audioTracks().size());
  std::vector<ExportChannel> channels(count);
  for (std::size_t c = 0; c < count; ++c) {
    channels[c].reader = std::make_unique<platform::AudioAssetReader>(
        asset, std::vector<platform::AudioAssetReader::TrackVolume>{{asset.audioTracks()[c].trackID, 1.0f}},
        exportSampleRate);
    if (!channels[c].reader->start()) {
      throw platform::AudioFileError(platform::AudioFileErrorCode::decodingFailed, channels[c].reader->errorDescription());
    }
  }
  createPrivateFile(target);
  platform::AacFileWriter writer(target, {exportSampleRate, static_cast<int>(count),
                                          exportBitRatePerChannel * static_cast<int>(count)});
  std::int64_t encoded = 0;
  std::vector<float> interleaved;
  while (true) {
    if (stop.stop_requested()) platform::throwCancelled();
    // Read from the track that is behind, so neither runs far ahead of what is encoded.
    ExportChannel* behind = nullptr;
    for (auto& channel : channels) {
      if (!channel.ended && (!behind || channel.reach < behind->reach)) behind = &channel;
    }
    if (behind) {
      auto buffer = behind->reader->next(stop);
      if (!buffer) {
        const auto status = behind->reader->status();
        if (status == platform::AudioReaderStatus::cancelled) platform::throwCancelled();
        if (status == platform::AudioReaderStatus::failed) {
          throw platform::AudioFileError(platform::AudioFileErrorCode::decodingFailed, behind->reader->errorDescription());
        }
        behind->ended = true;
      } else {
        const auto placement = PCMStreamTimeline::placement(buffer->presentationTime,
                                                            static_cast<std::int64_t>(buffer->samples.size()),
                                                            behind->reach, exportSampleRate);
        if (placement.keptSamples > 0) {
          ExportChannel::Run run;
          run.start = behind->reach + placement.silenceSamples;
          run.samples.assign(buffer->samples.begin() + placement.skipSamples, buffer->samples.end());
          behind->runs.push_back(std::move(run));
        }
        behind->reach = placement.nextWrittenSamples;
      }
    }
    // Encode as far as every unfinished track has come (all of it once every track ended).
    std::int64_t until = std::numeric_limits<std::int64_t>::max();
    std::int64_t longest = 0;
    for (const auto& channel : channels) {
      longest = std::max(longest, channel.reach);
      if (!channel.ended) until = std::min(until, channel.reach);
    }
    if (until == std::numeric_limits<std::int64_t>::max()) until = longest;  // every track has ended
    if (until > encoded) {
      interleaved.resize(static_cast<std::size_t>(until - encoded) * count);
      for (std::int64_t i = encoded; i < until; ++i) {
        for (std::size_t c = 0; c < count; ++c)
          interleaved[static_cast<std::size_t>(i - encoded) * count + c] = channels[c].at(i);
      }
      writer.append(interleaved);
      encoded = until;
    }
    if (!behind) break;
  }
  writer.finish();
  return true;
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

DeepgramTranscriber::DeepgramTranscriber(std::shared_ptr<platform::HttpClient> client, std::string host,
                                         std::filesystem::path temporaryDirectory)
    : client_(std::move(client)), host_(std::move(host)), temporaryDirectory_(std::move(temporaryDirectory)) {}

asio::awaitable<std::vector<TranscriptionSegment>> DeepgramTranscriber::transcribe(std::filesystem::path audio,
                                                                                    std::string apiKey,
                                                                                    std::string model,
                                                                                    std::vector<std::string> keyterms) {
  if (apiKey.empty()) throw DeepgramError::missingAPIKey();
  // Shared with the export: a cancelled export still finishing on its worker keeps the folder
  // until it returns, and the folder goes with the last owner.
  const auto folder = std::make_shared<CloudWorkFolder>("Murmory_Deepgram_", temporaryDirectory_);
  const auto target = folder->path() / "murmory_deepgram.m4a";
  bool exported = false;
  try {
    auto prepare = [audio, target, folder](std::stop_token stop) { return exportAudio(audio, target, stop); };
    exported = co_await platform::offload(std::move(prepare));
  } catch (const platform::AudioFileError& error) {
    // A recording that opens but cannot be exported goes as it is, as a failed export would.
    if (error.code() == platform::AudioFileErrorCode::cancelled) platform::throwCancelled();
    if (error.code() == platform::AudioFileErrorCode::fileUnreadable) throw;
    deepgramLog().error("Deepgram: the recording could not be exported ({}); sending it as it is",
                        platform::failure(error));
  }
  const std::filesystem::path& file = exported ? target : audio;
  co_return co_await sendPrepared(*client_, file, false, apiKey, model, keyterms, host_);
}

}  // namespace murmory::ai
