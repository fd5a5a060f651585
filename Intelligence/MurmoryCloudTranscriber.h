#pragma once
// The maker cloud transcriber's request and answer rules: the multipart upload, the reading of a
// chunk answer and of a whole-file answer, the retry rule of one chunk and the user-facing text of
// a refused status. The session token goes into the Authorization header and nowhere else.
#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/CloudChunkPlanner.h"
#include "Intelligence/CloudTranscriptStitcher.h"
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

struct MurmoryCloudTranscriber {
  // Waits `seconds`; cancellable. Tests pass a recording clock.
  using Sleeper = std::function<asio::awaitable<void>(double seconds)>;
  // Told the token the service refused; the default hands it to the account manager.
  using SessionRejected = std::function<asio::awaitable<void>(const std::string& token)>;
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
