// Paths kept in JSON documents: every byte sequence a Linux name may hold comes back whole, and a
// document written before the bytes field existed still reads.
#include "Platform/PathJson.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace murmory::platform {
namespace {

TEST(PathJson, EveryNameComesBackByteForByteThroughTheWrittenText) {
  struct Case {
    const char* name;
    std::string path;
    bool text;  // kept as text alone, as an older build wrote it
  };
  const Case cases[] = {
      {"plain", "/home/ann/Documents/Murmory/Recordings/Standup_2026-12-17T10-00-00Z.mov", true},
      {"accented and wide", "/home/ann/R\xc3\xa9union \xe4\xbc\x9a\xe8\xad\xb0.mov", true},
      {"invalid bytes", "/home/ann/Recordings/bad\xff\xfe.mov", false},
      {"a lone continuation byte", "/tmp/\x80", false},
      {"a cut character", "/tmp/caf\xc3", false},
      {"an overlong slash", "/tmp/\xc0\xaf", false},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json entry{{"recordingId", 1}};
    putPath(entry, "audioURL", std::filesystem::path(c.path));
    const std::string written = entry.dump();  // the writer throws on any string that is not UTF-8
    const auto read = nlohmann::json::parse(written);
    EXPECT_EQ(getPath(read, "audioURL").native(), c.path);
    EXPECT_EQ(read.contains("audioURLBytes"), !c.text) << written;
    EXPECT_TRUE(read.at("audioURL").is_string());
  }
}

TEST(PathJson, AnOlderDocumentReadsAndDamagedBytesAreRefused) {
  EXPECT_EQ(getPath(nlohmann::json{{"audioURL", "/a/b.mov"}}, "audioURL"), std::filesystem::path("/a/b.mov"));
  for (const char* bytes : {"6", "zz", "2f6"}) {
    SCOPED_TRACE(bytes);
    EXPECT_THROW(getPath(nlohmann::json{{"audioURL", "/x"}, {"audioURLBytes", bytes}}, "audioURL"), std::invalid_argument);
  }
  EXPECT_ANY_THROW(getPath(nlohmann::json{{"audioURL", 3}}, "audioURL"));
  EXPECT_ANY_THROW(getPath(nlohmann::json::object(), "audioURL"));
}

}  // namespace
}  // namespace murmory::platform
