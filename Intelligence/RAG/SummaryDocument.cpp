#include "Intelligence/RAG/SummaryDocument.h"

#include <algorithm>

#include "Database/TopicTitle.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

namespace {

std::string_view trimChars(std::string_view text, std::string_view chars) {
  auto b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(chars);
  return text.substr(b, e - b + 1);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string trimNewlinesAndSpace(std::string_view text) { return unicode::trim(text); }

std::ptrdiff_t positionIn(const std::vector<std::string>& list, const std::string& heading) {
  auto it = std::find(list.begin(), list.end(), heading);
  return it == list.end() ? static_cast<std::ptrdiff_t>(list.size()) : it - list.begin();
}

}  // namespace

bool SummaryDocument::Section::saysNone() const {
  std::string lower = unicode::lowercased(body);
  return trimChars(lower, " -*.\n") == "none";
}

const std::vector<std::string>& SummaryDocument::closingHeadings() {
  static const std::vector<std::string> headings{"Overview", "Key Decisions", "Outcomes & Next Steps"};
  return headings;
}

SummaryDocument::SummaryDocument(const std::vector<Section>& closing, std::vector<Section> topics,
                                 std::optional<std::string> note)
    : leftOutNote(std::move(note)), topics_(std::move(topics)) {
  for (const auto& section : closing) add(SummaryPart::closing(section));
}

void SummaryDocument::add(const SummaryPart& part) {
  switch (part.kind) {
    case SummaryPart::Kind::topic:
      topics_.push_back(part.section);
      return;
    case SummaryPart::Kind::restart:
      closing_.clear();
      topics_.clear();
      return;
    case SummaryPart::Kind::closing: {
      auto it = std::find_if(closing_.begin(), closing_.end(),
                             [&](const Section& s) { return s.heading == part.section.heading; });
      if (it != closing_.end()) {
        *it = part.section;
      } else {
        closing_.push_back(part.section);
      }
      const auto& standard = closingHeadings();
      bool allStandard = std::all_of(closing_.begin(), closing_.end(), [&](const Section& s) {
        return std::find(standard.begin(), standard.end(), s.heading) != standard.end();
      });
      if (allStandard) orderClosing(standard);
      return;
    }
  }
}

void SummaryDocument::orderClosing(const std::vector<std::string>& headings) {
  std::stable_sort(closing_.begin(), closing_.end(), [&](const Section& a, const Section& b) {
    return positionIn(headings, a.heading) < positionIn(headings, b.heading);
  });
}

std::string SummaryDocument::markdown() const {
  std::vector<std::string> blocks;
  for (const auto& section : closing_) blocks.push_back("## " + section.heading + "\n\n" + section.body);
  if (!topics_.empty()) {
    std::string block = "## Timeline\n\n";
    for (std::size_t i = 0; i < topics_.size(); ++i) {
      if (i > 0) block += "\n\n";
      block += "**" + topics_[i].heading + "**\n" + topics_[i].body;
    }
    blocks.push_back(std::move(block));
  }
  if (leftOutNote) blocks.push_back(*leftOutNote);
  std::string text;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += blocks[i];
  }
  return text;
}

std::optional<SummaryDocument> SummaryDocument::parse(std::string_view text, bool anyClosingHeadings) {
  SummaryDocument document;
  std::optional<std::string> pendingClosing;
  std::optional<std::string> pendingTopic;
  std::vector<std::string_view> buffer;
  bool inTimeline = false;
  bool headingSeen = false;
  bool textBeforeHeadings = false;

  auto finish = [&] {
    std::string body;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (i > 0) body += '\n';
      body += buffer[i];
    }
    body = trimNewlinesAndSpace(body);
    if (!inTimeline && pendingClosing) {
      document.add(SummaryPart::closing({*pendingClosing, body}));
    } else if (inTimeline && pendingTopic) {
      document.topics_.push_back({*pendingTopic, body});
    }
    pendingClosing.reset();
    pendingTopic.reset();
  };

  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::string_view t = trimChars(line, " \t");
    if (startsWith(t, "Left out: ")) {
      finish();
      document.leftOutNote = std::string(t);
      buffer.clear();
      inTimeline = false;
    } else if (startsWith(t, "## ")) {
      finish();
      buffer.clear();
      headingSeen = true;
      std::string heading(trimChars(t.substr(3), " \t"));
      if (heading == "Timeline") {
        inTimeline = true;
      } else {
        inTimeline = false;
        pendingClosing = heading;
      }
    } else if (inTimeline && t.size() >= 5 && startsWith(t, "**") && t.substr(t.size() - 2) == "**" &&
               !t.substr(2).empty() && unicode::isDigit(unicode::toCodePoints(unicode::prefixCharacters(t.substr(2), 1)).front()) &&
               t.find(" - ") != std::string_view::npos) {
      finish();
      buffer.clear();
      pendingTopic = db::TopicTitle::cleanHeading(t.substr(2, t.size() - 4));
    } else {
      if (!headingSeen && !t.empty()) textBeforeHeadings = true;
      buffer.push_back(line);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  finish();

  if (!anyClosingHeadings) {
    if (!document.topics_.empty()) return document;
    const auto& standard = closingHeadings();
    bool allStandard = std::all_of(document.closing_.begin(), document.closing_.end(), [&](const Section& s) {
      return std::find(standard.begin(), standard.end(), s.heading) != standard.end();
    });
    if (!document.closing_.empty() && allStandard) return document;
    return std::nullopt;
  }
  if (textBeforeHeadings) return std::nullopt;
  if (!document.isEmpty()) return document;
  return std::nullopt;
}

void SummaryPart::post(std::int64_t recordingId) const { post(recordingId, platform::NotificationCenter::defaultCenter()); }

void SummaryPart::post(std::int64_t recordingId, platform::NotificationCenter& center) const {
  center.post(notificationName, {{recordingIdKey, recordingId}, {userInfoKey, platform::UserInfoRecord::of(*this)}});
}

}  // namespace murmory::ai
