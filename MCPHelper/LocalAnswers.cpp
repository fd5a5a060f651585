#include "MCPHelper/LocalAnswers.h"

#include "MCPHelper/RelayConfiguration.h"

#include <algorithm>
#include <string>

namespace murmory::relay {

namespace {

std::string_view chosenProtocolVersion(const json& params) {
  auto requested = params.find("protocolVersion");
  if (requested != params.end() && requested->is_string()) {
    const auto& text = requested->get_ref<const std::string&>();
    auto supported = std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), text);
    if (supported != std::end(kProtocolVersions)) return *supported;
  }
  return kDefaultProtocolVersion;
}

json initializeResult(const json& params, std::string_view fallbackMessage) {
  std::string instructions = "Murmory isn't reachable right now. ";
  instructions.append(fallbackMessage);
  instructions.append(" Its tools appear once it is.");
  return {
      {"protocolVersion", chosenProtocolVersion(params)},
      {"capabilities", {{"tools", {{"listChanged", true}}}}},
      {"serverInfo", {{"name", kServerName}, {"title", kServerTitle}, {"version", kRelayVersion}}},
      {"instructions", instructions},
  };
}

}  // namespace

json toolsListChanged() { return {{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}; }

LocalAnswer localAnswer(const json& request, std::string_view fallbackMessage) {
  const json& id = request.at("id");
  const auto& name = request.at("method").get_ref<const std::string&>();
  json params = json::object();
  if (auto given = request.find("params"); given != request.end() && given->is_object()) params = *given;

  LocalAnswer local;
  local.answer = {{"jsonrpc", "2.0"}, {"id", id}};
  if (name == "initialize") {
    local.answer["result"] = initializeResult(params, fallbackMessage);
    local.answersInitialize = true;
  } else if (name == "ping") {
    local.answer["result"] = json::object();
  } else if (name == "tools/list") {
    local.answer["result"] = {{"tools", json::array()}};
  } else if (name == "tools/call") {
    json item = {{"type", "text"}, {"text", fallbackMessage}};
    local.answer["result"] = {{"content", json::array({item})}, {"isError", true}};
  } else {
    local.answer["error"] = {{"code", -32601}, {"message", "Method not found: " + name}};
  }
  return local;
}

}  // namespace murmory::relay
