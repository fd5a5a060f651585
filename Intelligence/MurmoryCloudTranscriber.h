#pragma once
// The maker cloud transcriber's request and answer rules: the multipart upload, the reading of a
// chunk answer and of a whole-file answer, the retry rule of one chunk and the user-facing text of
// a refused status. The session token goes into the Authorization header and nowhere else.
#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/CloudChunkPlanner.h"
#include "Intelligence/CloudTranscriptStitcher.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "Intelligence/Transcription/CloudTranscribing.h"
#include "Intelligence/TranscriptionSegment.h"
#include "Platform/Error.h"
#include "Platform/Runtime/HttpClient.h"

namespace murmory::ai {

enum class CloudTranscriptionErrorCode { serviceError, parseFailed, audioFileNotFound, audioPreparationFailed };

class CloudTranscriptionError : public platform::TypedError<CloudTranscriptionErrorCode> {
 public:
  static CloudTranscriptionError serviceError(const std::string& message);
  static CloudTranscriptionError parseFailed(const std::string& detail);
  static CloudTranscriptionError audioFileNotFound();
  static CloudTranscriptionError audioPreparationFailed();

 private:
  using TypedError::TypedError;
};

// One chunk answer that is not a JSON object: retried, then parseFailed.
class CloudUnreadableAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What went wrong with one exchange of an upload.
struct CloudRequestFailure {
  enum class Kind { status, unauthorized, invalidResponse };
  Kind kind = Kind::status;
  int code = 0;
  std::string body;
  std::optional<double> retryAfter;
};

// Transcribes a recording through the maker's cloud: the recording mixed down to one mono WAV,
// cut at quiet moments into chunks that are encoded as AAC and uploaded two at a time, and the
// chunk transcripts stitched; when the mix-down fails, the recording itself in one upload. All or
// nothing; the mix's folder goes on every way out.
class MurmoryCloudTranscriber : public MurmoryCloudTranscribing {
 public:
  // Waits `seconds`; cancellable. Tests pass a recording clock.
  using Sleeper = std::function<asio::awaitable<void>(double seconds)>;
  // Told the token the service refused; the default hands it to the account manager.
  using SessionRejected = std::function<asio::awaitable<void>(const std::string& token)>;
  // Mixes the recording down to one 16 kHz mono WAV in a folder of its own (blocking; stops with
  // ConcurrencyError(cancelled) when `stop` fires).
  using MixDown = std::function<AudioTrackExtractor::PreparedTranscriptionAudio(const std::filesystem::path& recording,
                                                                                std::stop_token stop)>;
  static MixDown standardMixDown();

  // `apiBase` empty: the maker cloud is not configured here, and every transcription fails with
  // that before sending. `prompt` (the user's names) goes with every upload when not empty.
  MurmoryCloudTranscriber(std::shared_ptr<platform::HttpClient> client, std::string apiBase,
                          SessionRejected onSessionRejected, std::optional<std::string> prompt,
                          CloudChunkingConfiguration chunking = CloudChunkingConfiguration::standard,
                          Sleeper sleep = {}, MixDown mixDown = standardMixDown());

  // Throws CloudAccessRequiredError (no token, or the service refused it: `onSessionRejected` has
  // then been awaited with it), CloudTranscriptionError, platform::UrlError, or the cancellation.
  asio::awaitable<std::vector<TranscriptionSegment>> transcribe(std::filesystem::path audio,
                                                                 std::string sessionToken) override;

  // The user's names joined with ", "; none without an identity or names.
  static std::optional<std::string> namesPrompt(const std::optional<UserIdentity>& identity);

 private:
  asio::awaitable<std::vector<TranscriptionSegment>> transcribeMix(
      std::shared_ptr<const AudioTrackExtractor::PreparedTranscriptionAudio> prepared, const std::string& sessionToken);

  std::shared_ptr<platform::HttpClient> client_;
  std::string apiBase_;
  SessionRejected onSessionRejected_;
  std::optional<std::string> prompt_;
  CloudChunkingConfiguration chunking_;
  Sleeper sleep_;
  MixDown mixDown_;

 public:
  static constexpr int chunkAttempts = 3;
  static constexpr double chunkBaseDelay = 2;
  static constexpr double chunkMaxDelay = 10;
  static constexpr double maxServerDelay = 30;

  // Uploads one chunk with up to three tries and returns its segments (relative to the chunk).
  // Throws CloudAccessRequiredError after a 401 (having awaited `onSessionRejected` with the
  // token), CloudTranscriptionError for refused or unreadable answers, the transport's UrlError
  // after the last try, or the cancellation as it came.
  static asio::awaitable<std::vector<CloudTimedSegment>> sendChunk(platform::HttpClient& client,
                                                                   const platform::HttpRequest& request, int number,
                                                                   int of, double duration, const std::string& sessionToken,
                                                                   const SessionRejected& onSessionRejected,
                                                                   const Sleeper& sleep);

  static constexpr const char* notConfiguredMessage = "Murmory Cloud is not configured on this computer.";
  // Transcript answers are read at most this far; error answers as MurmoryCloudErrorBody says.
  static constexpr std::size_t maxTranscriptBytes = 32u << 20;

  // "Boundary-" and a new upper-case UUID.
  static std::string newBoundary();
  // The upload: the optional prompt part (present and not empty), then the file part.
  static platform::HttpRequest makeRequest(const std::string& apiBase, std::string_view audio,
                                           const std::string& filename, const std::string& contentType,
                                           const std::string& sessionToken, const std::optional<std::string>& prompt,
                                           std::optional<double> timeout, const std::string& boundary = newBoundary());

  // The same upload with the unchanged recording streamed from disk as the file part.
  static platform::HttpRequest makeFileRequest(const std::string& apiBase, const std::filesystem::path& file,
                                               const std::string& sessionToken,
                                               const std::optional<std::string>& prompt,
                                               const std::string& boundary = newBoundary());

  // A chunk answer (times relative to the chunk). Throws CloudUnreadableAnswer. Times that are not
  // finite drop their segment or word; the rest are clamped to 0 or more with end at or after start.
  static std::vector<CloudTimedSegment> parseChunkSegments(std::string_view bytes, double duration);
  // A whole-file answer. Throws CloudTranscriptionError::parseFailed for an answer that is no object.
  static std::vector<TranscriptionSegment> parseSegments(std::string_view bytes);
  // Sends the whole-file upload once (no retry) and reads its answer; errors as for a chunk.
  static asio::awaitable<std::vector<TranscriptionSegment>> sendWholeFile(platform::HttpClient& client,
                                                                          const platform::HttpRequest& request,
                                                                          const std::string& sessionToken,
                                                                          const SessionRejected& onSessionRejected);
  // Uploads chunks 0..count-1 with at most `maxInFlight` at once, building each request just
  // before its slot is awaited (so at most maxInFlight + 1 bodies are held). Returns the results
  // by chunk index. The first failure cancels the other uploads and is thrown once they have
  // stopped; cancelling the caller stops them all before it returns.
  using RequestBuilder = std::function<asio::awaitable<platform::HttpRequest>(int index)>;
  static asio::awaitable<std::vector<std::vector<CloudTimedSegment>>> uploadChunks(
      platform::HttpClient& client, int count, const RequestBuilder& buildRequest,
      const std::function<double(int index)>& duration, int maxInFlight, const std::string& sessionToken,
      const SessionRejected& onSessionRejected, const Sleeper& sleep);
  // The same with a request builder that does not wait.
  static asio::awaitable<std::vector<std::vector<CloudTimedSegment>>> uploadChunks(
      platform::HttpClient& client, int count, const std::function<platform::HttpRequest(int index)>& buildRequest,
      const std::function<double(int index)>& duration, int maxInFlight, const std::string& sessionToken,
      const SessionRejected& onSessionRejected, const Sleeper& sleep);
  static std::string failureMessage(int status, std::string_view body);
  // The chunk results (index by plan; a missing one is empty) stitched onto the recording's line,
  // texts trimmed, empty ones dropped, every line the first remote speaker.
  static std::vector<TranscriptionSegment> stitchedTranscript(const std::vector<CloudChunkPlan>& plans,
                                                              const std::vector<std::vector<CloudTimedSegment>>& results,
                                                              double sampleRate);
  // Statuses one chunk upload tries again: 408, 425, 429 and 500 to 599.
  static bool shouldRetryStatus(int status);
  static std::optional<double> retryAfter(const platform::HttpHead& response);
};

}  // namespace murmory::ai
