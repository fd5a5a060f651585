// The cloud streams of the engine: OpenAI-compatible chat completions (also the maker's cloud) and
// Gemini, both as server-sent events read line by line.
#include <charconv>

#include "Intelligence/MurmoryCloudErrorBody.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

const std::string kContextSection = "\n\nRelevant context from the meeting transcript:\n";
// The maker's cloud error text is looked for in this much of the body.
constexpr std::size_t kCloudErrorBodyBytes = 16384;
// Gemini's error text: lines joined until this many characters, read from at most this many bytes.
constexpr std::size_t kGeminiErrorCharacters = 501;
constexpr std::size_t kGeminiErrorBodyBytes = 64u << 10;

// A 32-bit float as the number its shortest decimal text names ("0.7", not 0.699999988079071).
nlohmann::json floatNumber(float value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double number = value;
  std::from_chars(buffer, written.ptr, number);
  return number;
}

std::string systemText(const std::optional<std::string>& systemPrompt, std::string_view context) {
  std::string text = systemPrompt ? *systemPrompt : LLMEngine::defaultInstructions;
  if (!context.empty()) text += kContextSection + std::string(context);
  return text;
}

std::string serialized(const nlohmann::json& body) {
  // Text from transcripts may hold broken UTF-8: replaced, never a failed request.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isModelIdCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string trimmedBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

asio::awaitable<std::unique_ptr<platform::HttpResponse>> sendRequest(platform::HttpClient& client,
                                                                     const platform::HttpRequest& request) {
  try {
    co_return co_await client.send(request);
  } catch (const platform::UrlError& e) {
    // The client refuses anything but https (or http to this computer) before connecting, so a
    // key never travels in the clear to a typed-in address.
    if (e.code() == platform::UrlErrorCode::unsupportedURL) {
      throw LLMError::invalidConfiguration("The service address must be an https URL");
    }
    throw;
  }
}

asio::awaitable<std::optional<std::string>> readEventLine(platform::HttpResponse& response) {
  try {
    co_return co_await response.readLine();
  } catch (const platform::UrlError& e) {
    if (e.code() == platform::UrlErrorCode::badServerResponse) {
      throw LLMError::streamingError("A line of the reply exceeded the limit of 1 MiB");
    }
    throw;
  }
}

// Up to `limit` bytes of the body.
asio::awaitable<std::string> readPrefix(platform::HttpResponse& response, std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    std::string piece = co_await response.readSome();
    if (piece.empty()) break;
    body += piece;
  }
  if (body.size() > limit) body.resize(limit);
  co_return body;
}

std::optional<std::string_view> eventPayload(std::string_view line) {
  if (line.size() < 6 || line.substr(0, 6) != "data: ") return std::nullopt;
  return line.substr(6);
}

// The reply as the stop test and the completion log need it: only a tail that may hold the start
// of a stop sequence is kept, so a long reply costs no more memory than its pieces.
class ReplyWindow {
 public:
  ReplyWindow(const std::vector<std::string>& stopSequences, std::size_t maxReplyBytes)
      : stopSequences_(stopSequences), maxReplyBytes_(maxReplyBytes) {
    for (const auto& stop : stopSequences_) keep_ = std::max(keep_, stop.empty() ? 0 : stop.size() - 1);
  }
  // Adds a piece; true when a stop sequence now occurs in the reply.
  bool addAndTestStop(std::string_view piece) {
    bytes_ += piece.size();
    characters_ += platform::unicode::characterCount(piece);
    if (bytes_ > maxReplyBytes_) {
      throw LLMError::streamingError("The reply exceeded " + std::to_string(maxReplyBytes_ >> 20) + " MiB");
    }
    if (stopSequences_.empty()) return false;
    tail_.append(piece);
    const bool stop = LLMEngine::shouldStop(tail_, stopSequences_);
    if (tail_.size() > keep_) tail_.erase(0, tail_.size() - keep_);
    return stop;
  }
  std::size_t characters() const { return characters_; }

 private:
  const std::vector<std::string>& stopSequences_;
  std::size_t maxReplyBytes_;
  std::size_t keep_ = 0;
  std::string tail_;
  std::size_t bytes_ = 0;
  std::size_t characters_ = 0;
};

std::optional<std::string> openAIPiece(std::string_view payload) {
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto choices = json.find("choices");
  if (choices == json.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return std::nullopt;
  const auto delta = (*choices)[0].find("delta");
  if (delta == (*choices)[0].end() || !delta->is_object()) return std::nullopt;
  const auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

std::optional<std::string> geminiPiece(std::string_view payload) {
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto candidates = json.find("candidates");
  if (candidates == json.end() || !candidates->is_array() || candidates->empty() || !(*candidates)[0].is_object()) {
    return std::nullopt;
  }
  const auto content = (*candidates)[0].find("content");
  if (content == (*candidates)[0].end() || !content->is_object()) return std::nullopt;
  const auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array() || parts->empty() || !(*parts)[0].is_object()) return std::nullopt;
  const auto text = (*parts)[0].find("text");
  if (text == (*parts)[0].end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace

std::vector<std::map<std::string, std::string>> LLMEngine::buildOpenAIMessages(
    std::string_view userQuery, std::string_view context, const std::optional<std::string>& systemPrompt,
    const std::vector<Message>& conversationHistory) {
  std::vector<std::map<std::string, std::string>> messages;
  messages.push_back({{"role", "system"}, {"content", systemText(systemPrompt, context)}});
  for (const auto& message : conversationHistory) {
    messages.push_back({{"role", std::string(Message::roleName(message.role))}, {"content", message.content}});
  }
  messages.push_back({{"role", "user"}, {"content", std::string(userQuery)}});
  return messages;
}

nlohmann::json LLMEngine::buildGeminiRequestBody(std::string_view prompt, std::string_view context,
                                                 const std::optional<std::string>& systemPrompt,
                                                 const std::vector<Message>& conversationHistory,
                                                 const GenerationParameters& parameters) {
  nlohmann::json contents = nlohmann::json::array();
  for (const auto& message : conversationHistory) {
    contents.push_back({{"role", message.role == Message::Role::assistant ? "model" : "user"},
                        {"parts", nlohmann::json::array({{{"text", message.content}}})}});
  }
  contents.push_back({{"role", "user"}, {"parts", nlohmann::json::array({{{"text", std::string(prompt)}}})}});
  nlohmann::json generationConfig = {{"temperature", floatNumber(parameters.temperature)},
                                     {"maxOutputTokens", parameters.maxTokens},
                                     {"topP", floatNumber(parameters.topP)}};
  if (!parameters.stopSequences.empty()) generationConfig["stopSequences"] = parameters.stopSequences;
  return {{"systemInstruction", {{"parts", nlohmann::json::array({{{"text", systemText(systemPrompt, context)}}})}}},
          {"contents", std::move(contents)},
          {"generationConfig", std::move(generationConfig)}};
}

bool LLMEngine::shouldStop(std::string_view text, const std::vector<std::string>& stopSequences) {
  for (const auto& stop : stopSequences) {
    if (text.find(stop) != std::string_view::npos) return true;
  }
  return false;
}

LLMError LLMEngine::murmoryCloudError(int status, std::string_view body) {
  std::string text = "Murmory Cloud returned HTTP " + std::to_string(status);
  if (auto message = MurmoryCloudErrorBody::message(body)) text += ": " + *message;
  return LLMError::generationFailed(text);
}

asio::awaitable<void> LLMEngine::generateOpenAIStream(const std::vector<std::map<std::string, std::string>>& messages,
                                                      const std::string& apiKey, const std::string& endpoint,
                                                      bool isMurmoryCloud, const std::string& model,
                                                      const GenerationParameters& parameters,
                                                      const TextStreamContinuation& continuation) {
  const nlohmann::json body = {{"model", model},
                               {"messages", messages},
                               {"max_tokens", parameters.maxTokens},
                               {"temperature", floatNumber(parameters.temperature)},
                               {"stream", true}};
  platform::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Authorization", "Bearer " + apiKey}, {"Content-Type", "application/json"}};
  request.body = serialized(body);
  request.idleTimeout = 60;
  request.maxRedirects = 0;  // a redirect would carry the key to another host
  logger_.debug("Starting OpenAI stream request to: {}", platform::redactedUrl(endpoint));
  auto response = co_await sendRequest(*urlSession_, request);

  if (response->status() != 200) {
    if (!isMurmoryCloud) throw LLMError::networkError("HTTP " + std::to_string(response->status()));
    const std::string errorBody = co_await readPrefix(*response, kCloudErrorBodyBytes);
    if (response->status() == 401) {
      std::string rejected = apiKey;
      co_await dependencies_.onCloudSessionRejected(rejected);
    }
    throw murmoryCloudError(response->status(), errorBody);
  }

  ReplyWindow reply(parameters.stopSequences, dependencies_.maxReplyBytes);
  while (auto line = co_await readEventLine(*response)) {
    const auto payload = eventPayload(*line);
    if (!payload) continue;
    if (*payload == "[DONE]") break;
    auto piece = openAIPiece(*payload);
    if (!piece) continue;
    if (reply.addAndTestStop(*piece)) break;
    continuation.yield(std::move(*piece));
  }
  logger_.debug("OpenAI stream complete, length: {}", platform::pub(reply.characters()));
}

asio::awaitable<void> LLMEngine::generateGeminiStream(const std::string& prompt, const std::string& context,
                                                      const std::optional<std::string>& systemPrompt,
                                                      const std::vector<Message>& conversationHistory,
                                                      const std::string& apiKey, const std::string& model,
                                                      const GenerationParameters& parameters,
                                                      const TextStreamContinuation& continuation) {
  // The model id goes into the URL's path as it stands: only characters that need no escaping.
  if (model.empty() || !std::all_of(model.begin(), model.end(), isModelIdCharacter)) {
    throw LLMError::invalidConfiguration("Invalid Gemini endpoint URL");
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = trimmedBase(dependencies_.endpoints.geminiBase) + "/v1beta/models/" + model +
                ":streamGenerateContent?alt=sse";
  request.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey}};
  request.body = serialized(buildGeminiRequestBody(prompt, context, systemPrompt, conversationHistory, parameters));
  request.idleTimeout = 60;
  request.maxRedirects = 0;  // a redirect would carry the key to another host
  logger_.debug("Starting Gemini stream request to model: {}", model);
  auto response = co_await sendRequest(*geminiSession_, request);

  if (response->status() != 200) {
    const std::string errorBody = co_await readPrefix(*response, kGeminiErrorBodyBytes);
    platform::LineSplitter splitter(kGeminiErrorBodyBytes);
    std::deque<std::string> lines;
    splitter.feed(platform::unicode::prefixBytes(errorBody, kGeminiErrorBodyBytes), lines);
    if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    std::string joined;
    std::size_t characters = 0;
    for (const auto& line : lines) {
      joined += line;
      characters += platform::unicode::characterCount(line);
      if (characters >= kGeminiErrorCharacters) break;
    }
    throw LLMError::networkError("Gemini HTTP " + std::to_string(response->status()) + ": " + joined);
  }

  ReplyWindow reply(parameters.stopSequences, dependencies_.maxReplyBytes);
  while (auto line = co_await readEventLine(*response)) {
    const auto payload = eventPayload(*line);
    if (!payload) continue;
    auto piece = geminiPiece(*payload);
    if (!piece) continue;
    if (reply.addAndTestStop(*piece)) break;
    continuation.yield(std::move(*piece));
  }
  logger_.debug("Gemini stream complete, length: {}", platform::pub(reply.characters()));
}

}  // namespace murmory::ai
