#include "App/MCP/MCPServer.h"

#include <chrono>
#include <cmath>

#include "App/MCP/MCPToolCatalog.h"
#include "Intelligence/Connect/ConnectImageEncoder.h"
#include "Intelligence/Connect/ConnectSettings.h"
#include "Platform/JsonRpcEnvelope.h"
#include "Platform/JsonSurrogates.h"
#include "Platform/Logger.h"

namespace murmory::app {

namespace {

using platform::pub;

const platform::Logger& mcpLogger() {
  static const platform::Logger log("MCP");
  return log;
}

constexpr std::string_view kDefaultProtocol = "2025-06-18";
constexpr std::string_view kProtocols[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::string_view kLibraryFailure = "Murmory couldn't read its library just now. Try again in a moment.";
constexpr std::string_view kTooLarge =
    "That answer is too large to send. Ask for less: a smaller limit, a shorter time window or one page at a time.";

bool hasNonFinite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (hasNonFinite(element)) return true;
    }
  }
  return false;
}

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

MCPServer::MCPServer(std::shared_ptr<ai::ConnectQueryService> service, std::string serverVersion,
                     MCPServerConfiguration configuration)
    : service_(std::move(service)), serverVersion_(std::move(serverVersion)), configuration_(configuration) {}

bool MCPServer::nestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Json MCPServer::errorResponse(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json MCPServer::success(const Json& id, Json result) const {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string MCPServer::encode(const Json& reply) {
  try {
    if (!hasNonFinite(reply)) return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json id = reply.is_object() && reply.contains("id") ? reply["id"] : Json(nullptr);
    if (hasNonFinite(id)) id = nullptr;
    return errorResponse(id, -32603, "Internal error").dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

std::optional<std::string> MCPServer::handle(std::string_view line) const noexcept {
  try {
    return handleUnchecked(line);
  } catch (...) {
    try {
      return encode(errorResponse(nullptr, -32603, "Internal error"));
    } catch (...) {
      return std::string("{}");
    }
  }
}

std::optional<std::string> MCPServer::handleUnchecked(std::string_view line) const {
  using platform::jsonrpc::Verdict;
  auto answer = [](const Verdict& verdict) -> std::optional<std::string> {
    if (verdict.kind == Verdict::Kind::unanswered) return std::nullopt;
    return encode(verdict.errorResponse());
  };
  // The JSON reader stops at a NUL byte and would serve what precedes it as the whole request.
  if (line.find('\0') != std::string_view::npos) return encode(errorResponse(nullptr, -32700, "Parse error"));
  // Too deep to be read whole, a valid request is still refused with its own id.
  if (!nestingWithin(line, configuration_.maxJSONDepth)) {
    return answer(platform::jsonrpc::judgeRefused(
        line, "nested deeper than " + std::to_string(configuration_.maxJSONDepth) + " levels"));
  }
  // Valid JSON text by its grammar, a request with a lone surrogate is read, not refused unanswered.
  const auto replaced = platform::replacingLoneSurrogates(line);
  Json message = Json::parse(replaced ? std::string_view(*replaced) : line, nullptr, false);
  const Verdict verdict = platform::jsonrpc::judge(
      message.is_discarded() ? std::nullopt : std::optional(platform::jsonrpc::outlineOf(message)));
  if (verdict.kind != Verdict::Kind::request) return answer(verdict);
  const Json& id = verdict.id;
  auto methodIt = message.find("method");
  Json params = Json::object();
  if (auto p = message.find("params"); p != message.end() && !p->is_null()) {
    if (!p->is_object()) return encode(errorResponse(id, -32602, "Invalid params: params must be an object"));
    params = *p;
  }
  const std::string& method = methodIt->get_ref<const std::string&>();
  if (method == "initialize") return encode(success(id, initializeResult(params)));
  if (method == "ping") return encode(success(id, Json::object()));
  if (method == "tools/list") {
    Json tools = Json::array();
    for (const auto& tool : MCPToolCatalog::all()) tools.push_back(tool.listEntry());
    return encode(success(id, Json{{"tools", std::move(tools)}}));
  }
  if (method == "tools/call") return callTool(id, params);
  mcpLogger().debug("Unknown method");
  return encode(errorResponse(id, -32601, "Method not found: " + method));
}

Json MCPServer::initializeResult(const Json& params) const {
  std::string version(kDefaultProtocol);
  if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
    for (auto supported : kProtocols) {
      if (v->get_ref<const std::string&>() == supported) version = supported;
    }
  }
  mcpLogger().debug("initialize: protocol {}", pub(version));
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", true}}}}},
              {"serverInfo",
               {{"name", std::string(ai::ConnectSettings::serverName)}, {"title", "Murmory"}, {"version", serverVersion_}}},
              {"instructions", std::string(instructions)}};
}

std::string MCPServer::callTool(const Json& id, const Json& params) const {
  auto nameIt = params.find("name");
  if (nameIt == params.end() || !nameIt->is_string()) {
    return encode(errorResponse(id, -32602, "Invalid params: name is required"));
  }
  const std::string& name = nameIt->get_ref<const std::string&>();
  const MCPTool* tool = MCPToolCatalog::tool(name);
  if (tool == nullptr) return encode(errorResponse(id, -32602, "Unknown tool: " + name));
  Json arguments = Json::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) return encode(errorResponse(id, -32602, "Invalid params: arguments must be an object"));
    arguments = *a;
  }
  auto start = std::chrono::steady_clock::now();
  try {
    MCPToolOutput output = tool->run(*service_, MCPArguments(arguments));
    mcpLogger().debug("tool {}: ok in {} ms, {} bytes", pub(name), pub(millisecondsSince(start)), pub(output.byteCount()));
    std::string encoded = encode(success(id, output.mcpResult()));
    const std::size_t size = encoded.size();
    if (size <= configuration_.maxReplyBytes) return encoded;
    if (auto* picture = std::get_if<MCPToolOutput::Image>(&output.value)) {
      // Base64 grows the picture by a third; what else the reply carries stays as it is.
      std::size_t base = size - (picture->image.pngData.size() + 2) / 3 * 4;
      if (base < configuration_.maxReplyBytes) {
        std::size_t budget = (configuration_.maxReplyBytes - base) / 4 * 3;
        if (auto smaller = ai::ConnectImageEncoder::shrinkToFit(picture->image, budget)) {
          picture->image = std::move(*smaller);
          encoded = encode(success(id, output.mcpResult()));
          if (encoded.size() <= configuration_.maxReplyBytes) return encoded;
        }
      }
    }
    mcpLogger().error("tool {}: answer of {} bytes is over the reply limit", pub(name), pub(size));
    return encode(success(id, toolError(std::string(kTooLarge))));
  } catch (const MCPArgumentError& error) {
    mcpLogger().debug("tool {}: bad arguments", pub(name));
    return encode(errorResponse(id, -32602, "Invalid params: " + error.detail()));
  } catch (const ai::ConnectError& error) {
    mcpLogger().debug("tool {}: error after {} ms", pub(name), pub(millisecondsSince(start)));
    return encode(success(id, toolError(error.message())));
  } catch (...) {
    mcpLogger().error("tool {}: failed after {} ms", pub(name), pub(millisecondsSince(start)));
    return encode(success(id, toolError(std::string(kLibraryFailure))));
  }
}

}  // namespace murmory::app
