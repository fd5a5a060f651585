#pragma once
// A long meeting's summary, built piece by piece: topic summaries as each is finished, then the
// closing sections. Rendered as the Markdown stored as the recording's summary, and read back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace murmory::platform {
class NotificationCenter;
}

namespace murmory::ai {

struct SummaryPart;

struct SummaryDocument {
  struct Section {
    std::string heading;
    std::string body;
    // The body says only that there is nothing ("None.", "- None", "**None**").
    bool saysNone() const;
    bool operator==(const Section&) const = default;
  };

  static const std::vector<std::string>& closingHeadings();

  SummaryDocument() = default;
  SummaryDocument(const std::vector<Section>& closing, std::vector<Section> topics,
                  std::optional<std::string> leftOutNote);

  const std::vector<Section>& closing() const { return closing_; }
  const std::vector<Section>& topics() const { return topics_; }
  std::optional<std::string> leftOutNote;

  void add(const SummaryPart& part);
  void orderClosing(const std::vector<std::string>& headings);
  bool isEmpty() const { return closing_.empty() && topics_.empty(); }
  std::string markdown() const;
  static std::optional<SummaryDocument> parse(std::string_view text, bool anyClosingHeadings);

  bool operator==(const SummaryDocument&) const = default;

 private:
  std::vector<Section> closing_;
  std::vector<Section> topics_;
};

struct SummaryPart {
  enum class Kind { topic, closing, restart };
  Kind kind = Kind::restart;
  SummaryDocument::Section section;  // topic and closing

  static SummaryPart topic(SummaryDocument::Section section) { return {Kind::topic, std::move(section)}; }
  static SummaryPart closing(SummaryDocument::Section section) { return {Kind::closing, std::move(section)}; }
  static SummaryPart restart() { return {Kind::restart, {}}; }

  static constexpr const char* notificationName = "Murmory.aiSummaryPartReady";
  static constexpr const char* userInfoKey = "part";
  static constexpr const char* recordingIdKey = "recordingId";

  // Posts the notification with "recordingId" and "part" (this value, as a typed record).
  void post(std::int64_t recordingId) const;
  void post(std::int64_t recordingId, platform::NotificationCenter& center) const;
  bool operator==(const SummaryPart&) const = default;
};

}  // namespace murmory::ai
