#include "Platform/RecordingFiles.h"

#include <algorithm>

#include "Platform/FileUtil.h"
#include "Platform/Paths.h"
#include "Platform/Unicode.h"

namespace murmory::platform {

static_assert(kMediaAlignmentAttributeName.starts_with(kApplicationId), "the attribute is named in the app's domain");

namespace {

bool isReplacedByUnderscore(char32_t c) {
  switch (c) {
    case U':': case U'/': case U'\\': case U'?': case U'*': case U'<': case U'>':
    case U'|': case U'"': case U'\'': case U'\n': case U'\r': case U'\t':
      return true;
    default:
      return false;
  }
}

bool isRemoved(char32_t c) {
  if (c == 0x200C || c == 0x200D) return false;  // joiners in emoji sequences and scripts
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return unicode::isControl(c);  // control and format characters, bidirectional controls included
}

bool isBlank(char32_t c) { return unicode::isWhitespace(c) && !unicode::isNewline(c); }
bool isUnderscore(char32_t c) { return c == U'_'; }

void collapse(std::u32string& text, char32_t c) {
  const std::u32string pair{c, c};
  std::size_t pos;
  while ((pos = text.find(pair)) != std::u32string::npos) text.erase(pos, 1);
}

template <class Pred>
void trim(std::u32string& text, Pred pred) {
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), pred));
  while (!text.empty() && pred(text.back())) text.pop_back();
}

}  // namespace

std::string recordingVideoFileName(std::string_view stem) { return std::string(stem) + std::string(kRecordingVideoSuffix); }

std::filesystem::path recordingVideoFile(const std::filesystem::path& audioFile) {
  return audioFile.parent_path() / recordingVideoFileName(audioFile.filename().stem().string());
}

std::filesystem::path recordingsFolderIn(const std::filesystem::path& documents) {
  return documents / "Murmory" / "Recordings";
}

bool liesInsideRecordingsFolder(const std::filesystem::path& file, const std::filesystem::path& recordingsFolder) {
  std::error_code error;
  if (file.empty() || recordingsFolder.empty()) return false;
  const auto folder = std::filesystem::weakly_canonical(recordingsFolder, error);
  if (error || folder.empty()) return false;
  // A dangling link is not resolved by weakly_canonical; where it leads is unknown, so it is out.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, error)) && !std::filesystem::exists(file, error))
    return false;
  const auto resolved = std::filesystem::weakly_canonical(file, error);
  return !error && isInside(resolved, folder);
}

std::optional<std::filesystem::path> recordingVideoInside(const std::filesystem::path& audioFile,
                                                          const std::filesystem::path& recordingsFolder) {
  if (!liesInsideRecordingsFolder(audioFile, recordingsFolder)) return std::nullopt;
  auto video = recordingVideoFile(audioFile);
  if (!liesInsideRecordingsFolder(video, recordingsFolder)) return std::nullopt;
  return video;
}

std::string safeFileNameComponent(std::string_view input, std::size_t maxBytes, std::size_t maxCharacters) {
  std::u32string text;
  for (char32_t c : unicode::toCodePoints(input)) {
    if (isReplacedByUnderscore(c)) {
      text.push_back(U'_');
    } else if (!isRemoved(c)) {
      text.push_back(c);
    }
  }
  collapse(text, U' ');
  collapse(text, U'_');
  collapse(text, U'.');
  trim(text, isBlank);
  trim(text, isUnderscore);
  // A leading dot would hide the file; removing it may expose blanks or underscores to trim again.
  while (!text.empty() && text.front() == U'.') {
    text.erase(0, text.find_first_not_of(U'.'));
    trim(text, isBlank);
    trim(text, isUnderscore);
  }
  std::string result = unicode::prefixCharacters(unicode::fromCodePoints(text), maxCharacters);
  return unicode::prefixBytes(result, maxBytes);
}

}  // namespace murmory::platform
