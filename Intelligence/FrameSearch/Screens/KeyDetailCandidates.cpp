// Sources, scoring, offering and the candidate list run of the key-detail rules.
#include "Intelligence/FrameSearch/Screens/KeyDetailCandidates.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"
#include "Intelligence/FrameSearch/Screens/ScreenTextTokens.h"
#include "Intelligence/RAG/RecordingNoteLines.h"
#include "Platform/IcuRegex.h"

namespace murmory::ai {

// MARK: Sources

std::vector<KeyDetailCandidates::Source> KeyDetailCandidates::sources(const std::vector<db::StoredScreenCapture>& screens,
                                                                      const std::vector<db::StoredSlide>& slides) {
  std::vector<Source> out;
  for (const auto& screen : screens) {
    const auto& r = screen.record;
    std::string raw;
    if (r.label && !r.label->empty()) raw = *r.label;
    else if (r.title) raw = *r.title;
    out.push_back(Source{KeyDetail::Source::screen, screen.id, r.ordinal, RecordingNoteLines::flattened(raw), r.firstTimeMs,
                         r.appearances, r.ocrText});
  }
  for (const auto& slide : slides) {
    const auto& r = slide.record;
    out.push_back(Source{KeyDetail::Source::slide, slide.id, r.ordinal, RecordingNoteLines::flattened(r.title.value_or("")),
                         r.firstTimeMs, r.appearances, r.ocrText});
  }
  std::stable_sort(out.begin(), out.end(), [](const Source& a, const Source& b) {
    if (a.firstTimeMs != b.firstTimeMs) return a.firstTimeMs < b.firstTimeMs;
    if (a.kind != b.kind) return a.kind == KeyDetail::Source::slide;
    return a.ordinal < b.ordinal;
  });
  return out;
}

std::vector<std::string> KeyDetailCandidates::lines(std::string_view text) {
  const std::string validText = keytext::valid(text);
  std::vector<std::string> out;
  for (auto piece : keytext::splitLineBreaks(validText)) {
    const auto trimmed = keytext::trimSpaces(piece);
    if (trimmed.empty()) continue;
    // A garbled recognition can give one endless line; cutting it keeps every later step bounded.
    if (trimmed.size() > maximumLineCharacters) {
      out.push_back(std::string(keytext::trimSpaces(keytext::prefix(trimmed, maximumLineCharacters))));
    } else {
      out.emplace_back(trimmed);
    }
  }
  return out;
}

// MARK: Scoring and offering

double KeyDetailCandidates::score(const Cluster& cluster) const {
  const auto& c = configuration;
  double base = 0;
  switch (cluster.kind) {
    case KeyDetailKind::credential: base = c.credentialWeight; break;
    case KeyDetailKind::identifier: base = c.identifierWeight; break;
    case KeyDetailKind::secret: base = c.secretWeight; break;
    case KeyDetailKind::command: base = c.commandWeight; break;
    case KeyDetailKind::url: base = c.urlWeight; break;
    case KeyDetailKind::email: base = c.emailWeight; break;
    case KeyDetailKind::guid: base = c.guidWeight; break;
    case KeyDetailKind::domain: base = c.domainWeight; break;
    case KeyDetailKind::added: base = 0; break;
  }
  if (cluster.isTemplate) base *= c.templateFactor;
  const double saturation = c.repeatSaturation <= 0 ? 1.0 : static_cast<double>(c.repeatSaturation);
  const double r = std::min(saturation, static_cast<double>(cluster.sourceIndexes.size())) / saturation;
  return std::min(1.0, base * (1.0 - c.repeatBonus) + c.repeatBonus * r);
}

bool KeyDetailCandidates::isTalkedAbout(const Candidate& candidate) {
  static const platform::IcuRegex nonWord("[^a-z0-9]+");
  static const platform::IcuRegex lead("^(https?://)?(www\\.)?");
  static const std::string_view commonHostWords[] = {"admin", "www", "mail", "app", "home",
                                                     "login", "portal", "info", "support"};
  const std::string spoken = " " + nonWord.replaceAll(keytext::lower(candidate.said), " ") + " ";
  if (keytext::length(spoken) < 3) return false;
  const std::string value = keytext::lower(candidate.value);
  std::string head;
  if (candidate.kind == KeyDetailKind::email) {
    const auto pieces = keytext::splitOn(value, '@');
    if (!pieces.empty()) head = pieces[0];
  } else {
    const std::string rest = lead.replaceAll(value, "");
    std::string host;
    std::size_t start = 0;
    while (start < rest.size()) {
      const auto end = rest.find_first_of("/#?", start);
      const auto stop = end == std::string::npos ? rest.size() : end;
      if (stop > start) {
        host = rest.substr(start, stop - start);
        break;
      }
      start = stop + 1;
    }
    const auto labels = keytext::splitOn(host, '.');
    if (!labels.empty()) head = labels[0];
  }
  if (keytext::length(head) < 3) return false;
  if (std::find(std::begin(commonHostWords), std::end(commonHostWords), head) != std::end(commonHostWords)) return false;
  return keytext::contains(spoken, " " + head + " ");
}

bool KeyDetailCandidates::looksGarbled(std::string_view text) {
  static const platform::IcuRegex guidStart("^[0-9A-Za-z]{8}-[0-9A-Za-z/]{4}-");
  static const platform::IcuRegex mixedRun("[A-Za-z][0-9][A-Za-z0-9]*[A-Za-z]");
  static const platform::IcuRegex lettersDigitsLetters("^[A-Za-z]+[0-9]+[A-Za-z]+$");
  std::vector<std::string_view> words;
  std::size_t start = 0;
  const std::string validText = keytext::valid(text);
  const std::string_view t = validText;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    const bool separator = i == t.size() || t[i] == '"' || t[i] == '\'' || t[i] == ' ' || (t[i] >= 9 && t[i] <= 13);
    if (!separator) continue;
    if (i > start) words.push_back(t.substr(start, i - start));
    start = i + 1;
  }
  for (auto word : words) {
    if (guidStart.search(word)) {
      const auto m = ScreenTextTokens::guid().firstMatch(word);
      if (!m) return true;
      const auto matched = word.substr(m->whole.begin, m->whole.end - m->whole.begin);
      for (char c : matched) {
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return true;
      }
    }
    if (keytext::length(word) >= 4 && mixedRun.search(word) && lettersDigitsLetters.search(word)) return true;
  }
  return false;
}

std::vector<KeyDetailCandidates::Candidate> KeyDetailCandidates::worthOffering(const std::vector<Candidate>& candidates) {
  std::vector<std::string> heads;
  for (const auto& c : candidates) {
    if (c.kind != KeyDetailKind::command || c.isTemplate) continue;
    const auto words = keytext::splitSpaces(c.value);
    if (!words.empty()) heads.emplace_back(words[0]);
  }
  std::vector<Candidate> out;
  for (const auto& c : candidates) {
    switch (c.kind) {
      case KeyDetailKind::url:
      case KeyDetailKind::email:
      case KeyDetailKind::domain:
        if (isTalkedAbout(c) || (!c.isFromList && (c.sourceIndexes.size() >= 2 || !c.label.empty()))) out.push_back(c);
        break;
      case KeyDetailKind::command: {
        const auto words = keytext::splitSpaces(c.value);
        if (words.size() < 2) break;
        if (c.sourceIndexes.size() < 2 && looksGarbled(c.value)) break;
        if (c.isTemplate && std::find(heads.begin(), heads.end(), words[0]) != heads.end()) break;
        out.push_back(c);
        break;
      }
      default:
        out.push_back(c);
    }
  }
  return out;
}

// MARK: The run

std::vector<KeyDetailCandidates::Candidate> KeyDetailCandidates::candidates(
    const std::vector<Source>& sources, const std::vector<ScreenCaptureRanker::TranscriptLine>& transcript,
    double audioLeadTime) const {
  const auto gathered = clusters(sources);
  const double lead = std::isfinite(audioLeadTime) ? audioLeadTime : 0.0;
  const auto contextLines = std::max<std::int64_t>(0, configuration.contextLines);
  const auto contextCharacters = static_cast<std::size_t>(std::max<std::int64_t>(0, configuration.contextLineCharacters));
  const auto saidCharacters = static_cast<std::size_t>(std::max<std::int64_t>(0, configuration.transcriptCharacters));
  std::vector<Candidate> made;
  for (const auto& cluster : gathered) {
    Candidate c;
    c.kind = cluster.kind;
    c.label = cluster.label;
    c.value = cluster.bestValue();
    c.sourceIndex = cluster.firstSource;
    c.sourceIndexes = cluster.sourceIndexes;
    c.isTemplate = cluster.isTemplate;
    for (const auto& [value, count] : cluster.readings) c.readings[value] += count;
    c.needsCheck = cluster.needsCheck();
    c.isFromList = cluster.listOnly;
    c.score = score(cluster);
    const Source& source = sources[static_cast<std::size_t>(cluster.firstSource)];
    const auto sourceLines = lines(source.ocrText);
    if (!sourceLines.empty()) {
      const std::int64_t first = cluster.firstLine;
      const std::int64_t from = std::max<std::int64_t>(0, first - contextLines);
      const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(sourceLines.size()) - 1, first + contextLines);
      for (std::int64_t i = from; i <= to; ++i) {
        if (i == first) continue;
        c.context.push_back(keytext::prefix(sourceLines[static_cast<std::size_t>(i)], contextCharacters));
      }
    }
    const double t = lead + static_cast<double>(source.firstTimeMs) / 1000.0;
    const double w = configuration.transcriptWindow;
    std::vector<std::string_view> said;
    for (const auto& line : transcript) {
      if (line.end >= t - w && line.start <= t + w) said.push_back(line.text);
    }
    c.said = keytext::prefix(keytext::valid(keytext::joined(said, " ")), saidCharacters);
    made.push_back(std::move(c));
  }

  auto offered = worthOffering(made);
  std::vector<std::size_t> order(offered.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = offered[a];
    const auto& y = offered[b];
    if (x.score != y.score) return x.score > y.score;
    const auto tx = sources[static_cast<std::size_t>(x.sourceIndex)].firstTimeMs;
    const auto ty = sources[static_cast<std::size_t>(y.sourceIndex)].firstTimeMs;
    if (tx != ty) return tx < ty;
    return x.value < y.value;
  });
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, configuration.maximumCandidates));
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < order.size() && out.size() < keep; ++i) out.push_back(std::move(offered[order[i]]));
  return out;
}

}  // namespace murmory::ai
