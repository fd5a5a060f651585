#include "App/MCP/MCPToolCatalog.h"

#include <fmt/format.h>

#include <cmath>

#include "Platform/Unicode.h"

namespace murmory::app {

namespace {

using ai::ConnectQueryService;
using ai::connectjson::write;

template <class T>
T required(std::optional<T> value, const std::string& name) {
  if (!value) throw MCPArgumentError(name + " is required");
  return *value;
}

MCPToolOutput json(Json value) { return MCPToolOutput{std::move(value)}; }

std::string sizeText(const ai::ConnectImage& image) {
  return fmt::format("{}\u00D7{}", image.width, image.height);
}

std::vector<MCPTool> makeCatalog() {
  const MCPSchema& recordingId = MCPToolCatalog::recordingIdSchema();
  const std::string px = std::to_string(MCPToolCatalog::imagePixelSize);
  std::vector<MCPTool> tools;

  tools.push_back(MCPTool{
      "list_recordings", "List recordings",
      "Lists the user's Murmory meeting recordings, newest first; with query, best match first (title, summary, app "
      "and the words said). Each has id, title, date, duration_seconds, platform, has_transcript, has_video, "
      "has_slides, participants and a deep_link. Call this first to get the recording_id other tools need. Pages: "
      "pass next_offset back as cursor.",
      {{"query", MCPSchema::raw({{"type", "string"},
                                 {"description",
                                  "Words to look for in titles, summaries and transcripts. Omit to list everything."}})},
       {"since", MCPSchema::raw({{"type", "string"},
                                 {"description", "Only recordings that started on or after this ISO 8601 date or date-time."}})},
       {"until", MCPSchema::raw({{"type", "string"},
                                 {"description", "Only recordings that started on or before this ISO 8601 date or date-time."}})},
       {"limit", MCPSchema::integer("Recordings per page.", 1, 100, 20)},
       {"cursor", MCPSchema::cursor("next_offset from the previous page.")}},
      {},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto query = args.string("query");
        auto since = args.date("since", false);
        auto until = args.date("until", true);
        auto limit = args.integer("limit").value_or(20);
        auto cursor = args.offset("cursor");
        return json(write(service.listRecordings(query, since, until, limit, cursor)));
      }});

  tools.push_back(MCPTool{
      "get_recording", "Get a recording",
      "Everything about one recording except its transcript: metadata, the AI summary (summary_markdown), topics with "
      "times, action items, the user's notes, participants, the calendar event and how many slides (slide_count) and "
      "key screens (screen_count) were found. Use get_transcript for what was said.",
      {{"recording_id", recordingId}},
      {"recording_id"},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto id = required(args.integer("recording_id"), "recording_id");
        auto detail = service.recording(id);
        if (!detail) throw ai::ConnectError::notFound(fmt::format("Recording {}", id));
        return json(write(*detail));
      }});

  tools.push_back(MCPTool{
      "get_transcript", "Get a transcript",
      fmt::format("What was said in a recording, in time order, up to {} segments a page: each segment has "
                  "start_seconds, end_seconds, speaker and text. start and end (seconds) keep only that stretch. "
                  "Pages: pass next_offset back as cursor until it is absent.",
                  MCPToolCatalog::transcriptPageSize),
      {{"recording_id", recordingId},
       {"start", MCPSchema::number("Seconds from the start of the recording; segments before it are left out.", 0.0)},
       {"end", MCPSchema::number("Seconds from the start of the recording; segments after it are left out.", 0.0)},
       {"cursor", MCPSchema::cursor("next_offset from the previous page.")}},
      {"recording_id"},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto id = required(args.integer("recording_id"), "recording_id");
        auto start = args.number("start");
        auto end = args.number("end");
        auto cursor = args.offset("cursor");
        return json(write(service.transcript(id, start, end, cursor, MCPToolCatalog::transcriptPageSize)));
      }});

  tools.push_back(MCPTool{
      "search_transcripts", "Search transcripts",
      "Finds the moments in meetings where something was said, across every recording or in one. Each hit has "
      "recording_id, recording_title, start_seconds, speaker, text and a deep_link. mode keyword matches words; "
      "semantic matches meaning (falls back to keyword while Murmory's AI index is unavailable).",
      {{"query", MCPSchema::raw({{"type", "string"}, {"description", "What to look for."}})},
       {"recording_id", MCPSchema::raw({{"type", "integer"},
                                        {"description", "Only search this recording (an id from list_recordings)."},
                                        {"minimum", 1}})},
       {"limit", MCPSchema::integer("Most hits to return.", 1, 50, 20)},
       {"mode", MCPSchema::string("keyword (exact words) or semantic (by meaning).",
                                  std::vector<std::string>{"keyword", "semantic"}, std::string("keyword"))}},
      {"query"},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto modeText = args.string("mode");
        auto mode = ai::ConnectSearchMode::keyword;
        if (modeText) {
          auto parsed = ai::connectSearchMode(platform::unicode::lowercased(*modeText));
          if (!parsed) throw MCPArgumentError("mode must be keyword or semantic");
          mode = *parsed;
        }
        auto query = required(args.string("query"), "query");
        auto id = args.integer("recording_id");
        auto limit = args.integer("limit").value_or(20);
        return json(mcpList(service.searchTranscripts(query, id, limit, mode)));
      }});

  tools.push_back(MCPTool{
      "list_action_items", "List action items",
      "Action items from every meeting, newest meeting first, with the meeting's title, date, owner, due and status. "
      "status filters them: open (default), done, dismissed or all.",
      {{"status", MCPSchema::string("Which action items to list.",
                                    std::vector<std::string>{"open", "done", "dismissed", "all"}, std::string("open"))}},
      {},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto status = platform::unicode::lowercased(args.string("status").value_or("open"));
        std::optional<std::string> filter;
        if (status != "all") filter = status;
        return json(mcpList(service.actionItems(filter)));
      }});

  tools.push_back(MCPTool{
      "list_slides", "List slides",
      "The slides shown during a recording (shared screens Murmory recognised as a deck), in order: ordinal, title, "
      "the text read from the slide (ocr_text), first_seconds and every stretch it was on screen. Use get_slide_image "
      "with an ordinal to see one.",
      {{"recording_id", recordingId}},
      {"recording_id"},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto id = required(args.integer("recording_id"), "recording_id");
        return json(mcpList(service.slides(id)));
      }});

  tools.push_back(MCPTool{
      "get_slide_image", "Get a slide image",
      "The picture of one slide from list_slides, as a PNG image (at most " + px + " px on its longest side).",
      {{"recording_id", recordingId},
       {"ordinal", MCPSchema::raw({{"type", "integer"},
                                   {"description", "The slide's ordinal from list_slides."},
                                   {"minimum", 0}})}},
      {"recording_id", "ordinal"},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto id = required(args.integer("recording_id"), "recording_id");
        auto ordinal = required(args.integer("ordinal"), "ordinal");
        auto image = service.slideImage(id, ordinal, MCPToolCatalog::imagePixelSize);
        auto caption = [=](const ai::ConnectImage& sent) {
          return fmt::format("Slide {} of recording {} ({}).", ordinal, id, sizeText(sent));
        };
        return MCPToolOutput{MCPToolOutput::Image{std::move(image), caption}};
      }});

  tools.push_back(MCPTool{
      "list_screens", "List screens",
      "The key screens of what was shared during a recording that wasn't a deck (a desktop, an admin console, a "
      "terminal, a chat), in the order first shown: ordinal, title, the text read from the screen (ocr_text), the "
      "lines new on screen (new_text), featured, score, first_seconds, every stretch it was on screen and a "
      "deep_link. Good for exact names, IDs, commands and spellings. By default only the featured screens (the few "
      "Murmory shows first); pass all=true for every one. Use get_screen_image with an ordinal to see one; slides "
      "are in list_slides.",
      {{"recording_id", recordingId},
       {"all", MCPSchema::boolean("true for every screen kept, not only the featured ones.", false)}},
      {"recording_id"},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto id = required(args.integer("recording_id"), "recording_id");
        auto all = args.boolean("all").value_or(false);
        return json(mcpList(service.screens(id, all)));
      }});

  tools.push_back(MCPTool{
      "list_key_details", "List key details",
      "The copyable details a recording's shared screens and slides showed and Murmory kept: credentials and "
      "secrets, IDs, commands, links, accounts and domains, each with category, name, why (when known), value (the "
      "text exactly as read on screen; needs_check true when the screens read it differently: check it with "
      "get_screen_image), source (screen or slide) with its source_ordinal, first_seconds and a deep_link. Use "
      "list_screens or get_screen_image with the source_ordinal to see where it was shown.",
      {{"recording_id", recordingId}},
      {"recording_id"},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto id = required(args.integer("recording_id"), "recording_id");
        return json(mcpList(service.keyDetails(id)));
      }});

  tools.push_back(MCPTool{
      "get_screen_image", "Get a screen image",
      "The picture of one screen from list_screens, as a PNG image (at most " + px + " px on its longest side).",
      {{"recording_id", recordingId},
       {"ordinal", MCPSchema::raw({{"type", "integer"},
                                   {"description", "The screen's ordinal from list_screens."},
                                   {"minimum", 0}})}},
      {"recording_id", "ordinal"},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto id = required(args.integer("recording_id"), "recording_id");
        auto ordinal = required(args.integer("ordinal"), "ordinal");
        auto image = service.screenImage(id, ordinal, MCPToolCatalog::imagePixelSize);
        auto caption = [=](const ai::ConnectImage& sent) {
          return fmt::format("Screen {} of recording {} ({}).", ordinal, id, sizeText(sent));
        };
        return MCPToolOutput{MCPToolOutput::Image{std::move(image), caption}};
      }});

  tools.push_back(MCPTool{
      "search_video", "Search a recording's video",
      "Finds when something was on screen in a recording's video: text shown on screen, or what a frame looks like "
      "when Murmory's visual model is installed. Returns moments (start_seconds, end_seconds, reason, snippet, "
      "deep_link), best first. Use get_frame to see one.",
      {{"recording_id", recordingId},
       {"query", MCPSchema::raw({{"type", "string"}, {"description", "What to look for on screen."}})},
       {"limit", MCPSchema::integer("Most moments to return.", 1, 50, 10)}},
      {"recording_id", "query"},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto id = required(args.integer("recording_id"), "recording_id");
        auto query = required(args.string("query"), "query");
        auto limit = args.integer("limit").value_or(10);
        return json(mcpList(service.searchVideo(id, query, limit)));
      }});

  tools.push_back(MCPTool{
      "get_frame", "Get a video frame",
      "The recording's video frame at time seconds, as a PNG image (at most " + px +
          " px on its longest side). Needs the video to still be on this computer.",
      {{"recording_id", recordingId}, {"time", MCPSchema::number("Seconds from the start of the recording.", 0.0)}},
      {"recording_id", "time"},
      [](ConnectQueryService& service, const MCPArguments& args) {
        auto id = required(args.integer("recording_id"), "recording_id");
        auto time = required(args.number("time"), "time");
        auto image = service.frameImage(id, time, MCPToolCatalog::imagePixelSize);
        // The frame query has already refused times whose whole seconds can't be counted.
        auto seconds = static_cast<std::int64_t>(std::trunc(time));
        auto link = ConnectQueryService::deepLink(id, time);
        auto caption = [=](const ai::ConnectImage& sent) {
          return fmt::format("Frame of recording {} at {} s ({}). {}", id, seconds, sizeText(sent), link);
        };
        return MCPToolOutput{MCPToolOutput::Image{std::move(image), caption}};
      }});
  return tools;
}

}  // namespace

const MCPSchema& MCPToolCatalog::recordingIdSchema() {
  static const MCPSchema schema =
      MCPSchema::raw({{"type", "integer"}, {"description", "A recording id from list_recordings."}, {"minimum", 1}});
  return schema;
}

const std::vector<MCPTool>& MCPToolCatalog::all() {
  static const std::vector<MCPTool> tools = makeCatalog();
  return tools;
}

const MCPTool* MCPToolCatalog::tool(const std::string& name) {
  for (const auto& t : all()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace murmory::app
