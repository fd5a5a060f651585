#include "Platform/Logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Error.h"
#include "support/LogCapture.h"

using namespace murmory::platform;

namespace {

using CapturedLog = murmory::testing::LogCapture;

}  // namespace

TEST(Logger, RenderFillsPlaceholdersAndRedactsPrivateArguments) {
  struct Case {
    const char* format;
    std::vector<Logger::Argument> arguments;
    const char* rendered;
  };
  const Case cases[] = {
      {"Saved {}", {{"42", true}}, "Saved 42"},
      {"Search for {}", {{"secret query", false}}, "Search for <private>"},
      {"{} of {}", {{"a", true}, {"b", false}}, "a of <private>"},
      {"Empty {}!", {{"", false}}, "Empty <private>!"},
      {"Missing {} and {}", {{"x", true}}, "Missing x and "},
      {"Extra {}", {{"x", true}, {"dropped", true}}, "Extra x"},
      {"Braces {{literal}} and {}", {{"v", true}}, "Braces {literal} and v"},
      {"{{}}", {{"v", true}}, "{}"},
      {"Spec {:.2f} then {}", {{"1.5", true}, {"next", true}}, "Spec 1.5 then next"},
      {"Unmatched { and } here {", {{"v", true}}, "Unmatched { and } here {"},
      {"Nested {a{}}", {{"v", true}}, "Nested {av}"},
      {"", {{"v", true}}, ""},
      {"no placeholders", {}, "no placeholders"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::render(c.format, c.arguments), c.rendered) << c.format;
}

TEST(Logger, RecordsCarryLevelCategoryAndRedactedText) {
  CapturedLog captured;
  const Logger log("Database");
  std::string query = "my search";
  log.info("Roster saved for recording {}: {} participants", pub(17), pub(3));
  log.debug("Search for {}", query);
  log.notice("n");
  log.error("e {}", pub(std::string("public text")));
  log.fault("f");
  log.log(LogLevel::info, "Title {}", std::string("Board meeting"));

  auto records = captured.records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].message, "Roster saved for recording 17: 3 participants");
  EXPECT_EQ(records[0].level, LogLevel::info);
  EXPECT_EQ(records[0].subsystem, "com.larkwell.Murmory");
  EXPECT_EQ(records[0].category, "Database");
  EXPECT_EQ(records[1].message, "Search for <private>");
  EXPECT_EQ(records[1].level, LogLevel::debug);
  EXPECT_EQ(records[2].level, LogLevel::notice);
  EXPECT_EQ(records[3].message, "e public text");
  EXPECT_EQ(records[3].level, LogLevel::error);
  EXPECT_EQ(records[4].level, LogLevel::fault);
  EXPECT_EQ(records[5].message, "Title <private>");
  for (const auto& r : records) {
    EXPECT_EQ(r.message.find("my search"), std::string::npos);
    EXPECT_EQ(r.message.find("Board meeting"), std::string::npos);
  }
}

// As in the system log: scalars are public, text is private unless marked public.
TEST(Logger, NumbersArePublicAndTextIsPrivateUnlessMarked) {
  CapturedLog captured;
  const Logger log("Cat");
  const std::string title = "Board meeting";
  log.info("{}", 42);
  log.info("{}", std::int64_t{-9'000'000'000});
  log.info("{}", std::size_t{7});
  log.info("{}", std::uint8_t{200});
  log.info("{}", 2.5);
  log.info("{}", 0.25f);
  log.info("{}", true);
  const int constant = 3;
  log.info("{}", constant);
  log.info("{}", 'x');
  log.info("{}", title);
  log.info("{}", "literal");
  log.info("{}", std::string_view(title));
  log.info("{}", pub(title));
  const std::vector<std::string> expected = {"42", "-9000000000", "7", "200", "2.5", "0.25", "true", "3", "<private>",
                                             "<private>", "<private>", "<private>", "Board meeting"};
  auto records = captured.records();
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(records[i].message, expected[i]) << i;
}

TEST(Logger, ALogLineShowsARecordingIdAndHidesItsTitle) {
  CapturedLog captured;
  const Logger log("Database");
  const std::string title = "Board meeting";
  const std::int64_t id = 1234;
  log.info("Recording saved: {} (ID: {})", title, id);
  auto records = captured.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Recording saved: <private> (ID: 1234)");
}

// A line without arguments is written as it stands, so text made at run time must not compile
// as one; it goes in as an argument and is redacted.
template <class Text>
concept WrittenAsItStands = requires(const Logger& log, Text text) { log.debug(text); };
static_assert(WrittenAsItStands<const char (&)[6]>);
static_assert(!WrittenAsItStands<std::string>);
static_assert(!WrittenAsItStands<std::string_view>);
static_assert(!WrittenAsItStands<const char*>);

// A caught failure shows its type and code, never its message: file errors carry full paths,
// and a recording's file name is its title.
TEST(Logger, AFailureShowsItsTypeAndCodeAndNeverItsMessage) {
  enum class ExampleCode { first, second };
  class ExampleError : public TypedError<ExampleCode> {
   public:
    using TypedError::TypedError;
    std::string logDetail() const override { return "status 503"; }
  };
  const std::string secret = "/home/ann/Recordings/Board meeting.m4a";
  struct Case {
    std::exception_ptr error;
    const char* shown;
  };
  const Case cases[] = {
      {std::make_exception_ptr(ExampleError(ExampleCode::second, secret)), "ExampleError code 1 (status 503)"},
      {std::make_exception_ptr(std::filesystem::filesystem_error(secret, secret, std::make_error_code(std::errc::permission_denied))),
       "filesystem_error code 13 (Permission denied)"},
      {std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), secret)),
       "system_error code 28 (No space left on device)"},
      {std::make_exception_ptr(std::runtime_error(secret)), "runtime_error"},
      {std::make_exception_ptr(42), "unknown failure"},
  };
  CapturedLog captured;
  const Logger log("Cat");
  for (const auto& c : cases) log.error("Could not save: {}", failure(c.error));
  auto records = captured.records();
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(records[i].message, std::string("Could not save: ") + cases[i].shown);
    EXPECT_EQ(records[i].message.find("Board meeting"), std::string::npos);
  }
}

TEST(Logger, ConcurrentLoggingDeliversEveryRecordWhole) {
  CapturedLog captured;
  const Logger log("Threads");
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) log.info("thread {} line {}", pub(t), pub(i));
    });
  }
  for (auto& t : threads) t.join();
  auto records = captured.records();
  ASSERT_EQ(records.size(), std::size_t(kThreads * kEach));
  for (const auto& r : records) EXPECT_EQ(r.message.rfind("thread ", 0), 0u);
}

// Without a journal, lines go to stderr as "<level> [<category>] message", filtered by
// MURMORY_LOG_LEVEL.
TEST(Logger, StderrLinesAreFilteredByLevel) {
  struct stat st {};
  if (::stat("/run/systemd/journal/socket", &st) == 0) GTEST_SKIP() << "a journal is running: lines go there";
  struct Case {
    const char* setting;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "info [Cat] i <private>\nnotice [Cat] n\nerror [Cat] e\nfault [Cat] f\n"},
      {"debug", "debug [Cat] d\ninfo [Cat] i <private>\nnotice [Cat] n\nerror [Cat] e\nfault [Cat] f\n"},
      {"notice", "notice [Cat] n\nerror [Cat] e\nfault [Cat] f\n"},
      {"error", "error [Cat] e\nfault [Cat] f\n"},
      {"bogus", "info [Cat] i <private>\nnotice [Cat] n\nerror [Cat] e\nfault [Cat] f\n"},
  };
  const Logger log("Cat");
  for (const auto& c : cases) {
    if (c.setting) {
      ::setenv("MURMORY_LOG_LEVEL", c.setting, 1);
    } else {
      ::unsetenv("MURMORY_LOG_LEVEL");
    }
    ::testing::internal::CaptureStderr();
    log.debug("d");
    log.info("i {}", "hidden");
    log.notice("n");
    log.error("e");
    log.fault("f");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected) << (c.setting ? c.setting : "unset");
  }
  ::unsetenv("MURMORY_LOG_LEVEL");
}

TEST(Logger, AStderrLineNamesItsCategoryOnceWhenTheMessageAlreadyDoes) {
  struct stat st {};
  if (::stat("/run/systemd/journal/socket", &st) == 0) GTEST_SKIP() << "a journal is running: lines go there";
  ::unsetenv("MURMORY_LOG_LEVEL");
  const Logger log("AIService");
  ::testing::internal::CaptureStderr();
  log.error("[AIService] Chat and retrieval are unavailable");
  log.error("[AIService.generate] started");
  log.error("[AIServiceX] another component's name");
  log.error("[AIService");
  log.error("plain");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error [AIService] Chat and retrieval are unavailable\n"
            "error [AIService.generate] started\n"
            "error [AIService] [AIServiceX] another component's name\n"
            "error [AIService] [AIService\n"
            "error [AIService] plain\n");
}

// A line on a terminal shows what a message carries from outside, never obeys it: once a cloud's
// error text cleared the screen of the user running the application in the foreground.
TEST(Logger, AStderrLineShowsControlSequencesWithoutObeyingThem) {
  struct stat st {};
  if (::stat("/run/systemd/journal/socket", &st) == 0) GTEST_SKIP() << "a journal is running: lines go there";
  ::unsetenv("MURMORY_LOG_LEVEL");
  const Logger log("Cat");
  ::testing::internal::CaptureStderr();
  log.error("server said {}", pub(std::string("\x1b[2J\x1b]0;pwned\x07 ok\rno\nmore \xc2\x9b" "1m \xe2\x80\xae" "x \xff")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error [Cat] server said [2J]0;pwned ok no more 1m x \uFFFD\n");
}

TEST(Logger, AThrowingSinkDoesNotReachTheCaller) {
  Logger::setSinkForTesting([](const LogRecord&) { throw std::runtime_error("sink failed"); });
  const Logger log("Cat");
  EXPECT_NO_THROW(log.error("still fine {}", pub(1)));
  Logger::setSinkForTesting(nullptr);
}
