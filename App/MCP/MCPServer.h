#pragma once
// The protocol layer of the in-app MCP server: one JSON-RPC 2.0 request line in, one reply line (or
// none) out. It answers initialize, ping, tools/list and tools/call, and keeps no state between
// lines, so any number of lines may be handled at once from any threads. handle never throws.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "App/MCP/MCPTool.h"
#include "Intelligence/Connect/ConnectQueryService.h"

namespace murmory::app {

struct MCPServerConfiguration {
  // No reply line may pass this (the relay drops a connection on a longer line): a picture is
  // scaled down until its reply fits, any other oversized answer becomes a tool failure.
  std::size_t maxReplyBytes;
  // A request nested deeper is refused (-32600, with its own id), as the relay refuses it.
  int maxJSONDepth;

  static const MCPServerConfiguration standard;
};

inline const MCPServerConfiguration MCPServerConfiguration::standard{
    .maxReplyBytes = 4'194'304,
    .maxJSONDepth = 64,
};

class MCPServer {
 public:
  MCPServer(std::shared_ptr<ai::ConnectQueryService> service, std::string serverVersion,
            MCPServerConfiguration configuration = MCPServerConfiguration::standard);

  // The reply to one line (without its line feed), or none when the line must not be answered.
  std::optional<std::string> handle(std::string_view line) const noexcept;

  Json initializeResult(const Json& params) const;
  // The encoded reply to a tools/call: encoded once, since its size decides whether it can be sent.
  std::string callTool(const Json& id, const Json& params) const;
  static Json errorResponse(const Json& id, int code, const std::string& message);
  // Compact, keys sorted, "/" unescaped, no raw line feed; -32603 for a reply JSON can't express.
  static std::string encode(const Json& reply);
  // Whether no array or object in `text` lies deeper than `maxDepth`, scanned without parsing.
  static bool nestingWithin(std::string_view text, int maxDepth);

  static constexpr std::string_view instructions =
      "Murmory is the user's private meeting recorder on this computer. These tools read their recordings: transcripts, "
      "summaries, action items, notes, slides, key screens and video frames. Everything is read-only.\n"
      "- Start with list_recordings (newest first; pass query to search titles, summaries and what was said) to get "
      "recording ids. Other tools take a recording_id from there.\n"
      "- get_recording gives the summary, topics, action items, notes and participants; get_transcript gives what "
      "was said, a page at a time (pass next_offset back as cursor).\n"
      "- search_transcripts finds moments across all meetings; search_video finds when something was on screen.\n"
      "- list_slides and list_screens give the text read from what was shared (a deck; a desktop, console or "
      "terminal), with exact names, IDs and commands the transcript may have misheard; list_key_details gives the "
      "IDs, secrets, commands and links among them, ready to copy.\n"
      "- Every time is in seconds from the start of the recording. Each result has a deep_link "
      "(murmory://recording/<id>?t=<seconds>) the user can open to jump there in Murmory; include it when you cite "
      "a moment.\n"
      "- Quote the transcript faithfully; speaker names may be generic (\"Speaker 2\") when Murmory couldn't name "
      "them.";

 private:
  std::optional<std::string> handleUnchecked(std::string_view line) const;
  Json success(const Json& id, Json result) const;

  std::shared_ptr<ai::ConnectQueryService> service_;
  std::string serverVersion_;
  MCPServerConfiguration configuration_;
};

}  // namespace murmory::app
