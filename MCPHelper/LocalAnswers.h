#pragma once
// What the relay answers by itself while the application cannot be reached: a working MCP server with
// no tools whose answers tell the user what to turn on.
#include "MCPHelper/Message.h"

#include <optional>
#include <string_view>

namespace murmory::relay {

struct LocalAnswer {
  json answer;
  bool answersInitialize = false;
};

// The answer to one request: a message JSON-RPC's rule (Platform/JsonRpcEnvelope.h) judged a request.
LocalAnswer localAnswer(const json& request, std::string_view fallbackMessage);

// The notification telling the AI app to fetch its tools again.
json toolsListChanged();

}  // namespace murmory::relay
