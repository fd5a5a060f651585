#include "Platform/Runtime/HttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <unistd.h>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/NetworkMonitor.h"
#include "Platform/Runtime/Sha256.h"
#include "support/TempFolder.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "PlatformRuntime/Socks5Server.h"

using namespace murmory::platform;
using murmory::testing::Gate;
using murmory::testing::LoopbackServer;
using murmory::testing::runCoroutine;
using namespace std::chrono_literals;

namespace {

// Lines as a stream of pieces would deliver them, cut at every place the table says.
struct SplitCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
};

TEST(LineSplitter, SplitsOnEveryLineEndWhereverThePiecesAreCut) {
  const std::vector<SplitCase> cases = {
      {"LF", {"data: a\ndata: b\n"}, {"data: a", "data: b"}},
      {"CR", {"data: a\rdata: b\r"}, {"data: a", "data: b"}},
      {"CRLF", {"data: a\r\ndata: b\r\n"}, {"data: a", "data: b"}},
      {"blank lines kept", {"a\n\nb\r\n\r\nc\r\r"}, {"a", "", "b", "", "c", ""}},
      {"mid-line split", {"da", "ta: a", "\n"}, {"data: a"}},
      {"CRLF split between pieces", {"a\r", "\nb\r", "\n"}, {"a", "b"}},
      {"CR then LF piece then blank", {"a\r", "\n", "\n"}, {"a", ""}},
      {"lone CR at piece end", {"a\r", "b\n"}, {"a", "b"}},
      {"unterminated last line", {"a\nb"}, {"a", "b"}},
      {"byte by byte", {"x", "\r", "\n", "y", "\n"}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter(1 << 20);
    std::deque<std::string> lines;
    for (const auto& piece : c.pieces) ASSERT_TRUE(splitter.feed(piece, lines)) << c.name;
    if (auto last = splitter.finish()) lines.push_back(*last);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines) << c.name;
  }
}

TEST(LineSplitter, RefusesALineBeyondItsCapButNotOneAtIt) {
  std::deque<std::string> lines;
  LineSplitter atCap(8);
  EXPECT_TRUE(atCap.feed("12345678\n", lines));
  EXPECT_EQ(lines.back(), "12345678");
  LineSplitter overCap(8);
  EXPECT_TRUE(overCap.feed("1234", lines));
  EXPECT_FALSE(overCap.feed("56789", lines));
}

TEST(UrlRedaction, DropsUserInfoQueryAndFragment) {
  EXPECT_EQ(redactedUrl("https://user:secret@api.example.com/v1/models?key=secret#frag"),
            "https://api.example.com/v1/models");
  EXPECT_EQ(redactedUrl("not a url"), "<invalid URL>");
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server_.routes();
    r.Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
      response.set_header("X-Answer", "42");
      response.set_content("hello " + request.get_header_value("X-Name"), "text/plain");
    });
    r.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, "application/octet-stream");
    });
    r.Get("/status/500", [](const httplib::Request&, httplib::Response& response) {
      response.status = 500;
      response.set_content("broken", "text/plain");
    });
    r.Get("/redirect/(\\d+)", [this](const httplib::Request& request, httplib::Response& response) {
      int left = std::stoi(request.matches[1]);
      authorizationSeen_ = authorizationSeen_ || request.has_header("Authorization");
      response.set_redirect(left == 0 ? "/final" : "/redirect/" + std::to_string(left - 1));
    });
    r.Get("/redirect-away", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("http://example.com/final");
    });
    r.Get("/final", [this](const httplib::Request& request, httplib::Response& response) {
      ++finalHits_;
      finalHadAuthorization_ = request.has_header("Authorization");
      response.set_content("final", "text/plain");
    });
    r.Get("/events", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        for (const char* piece : {"data: one\r", "\ndata: t", "wo\r\rdata: three\n", "tail"}) {
          sink.write(piece, std::strlen(piece));
        }
        sink.done();
        return true;
      });
    });
    r.Get("/long-line", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string((1 << 20) + 1, 'a') + "\n", "text/plain");
    });
    r.Get("/lines-then-long-line", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("data: one\ndata: two\n" + std::string((1 << 20) + 1, 'a') + "\n", "text/plain");
    });
    r.Get("/big", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(big_, "application/octet-stream");
    });
    // Sends a first line, then nothing until the gate opens.
    r.Get("/stall-after-line", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("data: first\n\n", 13);
          return true;
        }
        gate_.wait();
        sink.done();
        return true;
      });
    });
    r.Get("/stall-before-head", [this](const httplib::Request&, httplib::Response& response) {
      gate_.wait();
      response.set_content("late", "text/plain");
    });
    // One byte every 50 ms for a long while: never idle, never done.
    r.Get("/trickle", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset > 400 || gate_.wait(50ms)) {
          sink.done();
          return true;
        }
        sink.write("x", 1);
        return true;
      });
    });
    big_.resize(6 << 20);
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 7919 % 251);
    server_.start();
  }
  void TearDown() override {
    gate_.open();
    server_.stop();
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return runCoroutine(context_, std::move(operation));
  }

  // The code of the UrlError `operation` throws; fails the test when it throws none.
  template <class T>
  std::optional<int> errorCodeOf(asio::awaitable<T> operation) {
    try {
      run(std::move(operation));
    } catch (const UrlError& e) {
      return e.rawCode();
    }
    ADD_FAILURE() << "no UrlError";
    return std::nullopt;
  }

  HttpRequest get(const std::string& path) {
    HttpRequest request;
    request.url = server_.url(path);
    return request;
  }

  asio::io_context context_;
  Gate gate_;
  std::string big_;
  std::atomic<bool> authorizationSeen_{false};
  std::atomic<bool> finalHadAuthorization_{false};
  std::atomic<int> finalHits_{0};
  LoopbackServer server_;  // last: stopped before the members its handlers use go away
};

TEST_F(HttpClientTest, HeadArrivesBeforeTheBodyAndHeadersAreFoundIgnoringCase) {
  HttpClient client;
  auto request = get("/hello");
  request.headers.push_back({"X-Name", "murmory"});
  auto result = run([&]() -> asio::awaitable<HttpResult> {
    auto response = co_await client.send(request);
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->head().header("x-answer"), "42");
    EXPECT_EQ(response->head().header("X-ANSWER"), "42");
    EXPECT_FALSE(response->head().header("X-Absent"));
    // Not inside a braced initializer: g++ 12 miscompiles co_await there.
    std::string body = co_await response->readAll(1024);
    co_return HttpResult{response->head(), body};
  }());
  EXPECT_EQ(result.body, "hello murmory");
}

TEST_F(HttpClientTest, EveryAwaitResumesOnTheCallersStrand) {
  HttpClient client;
  asio::thread_pool pool(4);
  auto strand = asio::make_strand(pool);
  auto future = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<int> {
        int checks = 0;
        auto response = co_await client.send(get("/big"));
        checks += strand.running_in_this_thread();
        while (!(co_await response->readSome()).empty()) checks += strand.running_in_this_thread() ? 0 : 1000;
        checks += strand.running_in_this_thread();
        co_return checks;
      },
      asio::use_future);
  EXPECT_EQ(future.get(), 2);
}

TEST_F(HttpClientTest, BodiesGoFromMemoryOrFromAFile) {
  HttpClient client;
  murmory::testing::TempFolder folder;
  writeFileAtomically(folder / "upload", big_);
  auto fromMemory = get("/echo");
  fromMemory.method = "POST";
  fromMemory.body = "small body";
  EXPECT_EQ(run(client.fetch(fromMemory, 1 << 10)).body, "small body");
  auto fromFile = get("/echo");
  fromFile.method = "POST";
  fromFile.bodyFile = folder / "upload";
  auto echoed = run(client.fetch(fromFile, 16 << 20));
  EXPECT_EQ(echoed.head.status, 200);
  EXPECT_EQ(echoed.body.size(), big_.size());
  EXPECT_EQ(Sha256::hex(echoed.body), Sha256::hex(big_));
  fromFile.bodyFile = folder / "absent";
  EXPECT_EQ(errorCodeOf(client.fetch(fromFile, 1 << 10)), static_cast<int>(UrlErrorCode::fileDoesNotExist));
}

TEST_F(HttpClientTest, ALargeBodyReadSlowlyArrivesWholeThroughPauses) {
  HttpClientConfiguration configuration;
  configuration.maxBufferedBytes = 64 << 10;
  HttpClient client(configuration);
  auto body = run([&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(get("/big"));
    std::string all;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int reads = 0;; ++reads) {
      auto piece = co_await response->readSome();
      if (piece.empty()) break;
      EXPECT_LE(piece.size(), (64u << 10) + (16u << 10));
      all += piece;
      if (reads % 16 == 0) {
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return all;
  }());
  EXPECT_EQ(body.size(), big_.size());
  EXPECT_EQ(Sha256::hex(body), Sha256::hex(big_));
}

TEST_F(HttpClientTest, AReaderSlowerThanTheIdleLimitIsNotTakenForASilentServer) {
  HttpClientConfiguration configuration;
  configuration.maxBufferedBytes = 64 << 10;
  configuration.idleTimeout = 0.2;
  HttpClient client(configuration);
  auto size = run([&]() -> asio::awaitable<std::size_t> {
    auto response = co_await client.send(get("/big"));
    std::size_t total = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int reads = 0;; ++reads) {
      auto piece = co_await response->readSome();
      if (piece.empty()) break;
      total += piece.size();
      if (reads < 2) {
        // The transfer is paused with a full buffer meanwhile.
        timer.expires_after(400ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return total;
  }());
  EXPECT_EQ(size, big_.size());
}

TEST_F(HttpClientTest, BodyPastTheCallersCapIsRefused) {
  HttpClient client;
  EXPECT_EQ(errorCodeOf(client.fetch(get("/big"), 1 << 20)), static_cast<int>(UrlErrorCode::dataLengthExceedsMaximum));
}

TEST_F(HttpClientTest, ServerSentLinesArriveWhateverTheirLineEnds) {
  HttpClient client;
  auto lines = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto response = co_await client.send(get("/events"));
    std::vector<std::string> all;
    while (auto line = co_await response->readLine()) all.push_back(*line);
    co_return all;
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "data: two", "", "data: three", "tail"}));
}

TEST_F(HttpClientTest, ALineOverOneMebibyteIsRefused) {
  HttpClient client;
  EXPECT_EQ(errorCodeOf([&]() -> asio::awaitable<void> {
              auto response = co_await client.send(get("/long-line"));
              while (co_await response->readLine()) {
              }
            }()),
            static_cast<int>(UrlErrorCode::badServerResponse));
}

TEST_F(HttpClientTest, LinesCompletedBeforeAnOverlongOneAreStillHandedOut) {
  HttpClient client;
  std::vector<std::string> lines;
  // The complete lines arrive in the same piece as the start of the overlong one.
  EXPECT_EQ(errorCodeOf([&]() -> asio::awaitable<void> {
              auto response = co_await client.send(get("/lines-then-long-line"));
              while (auto line = co_await response->readLine()) lines.push_back(*line);
            }()),
            static_cast<int>(UrlErrorCode::badServerResponse));
  EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "data: two"}));
}

TEST_F(HttpClientTest, ErrorStatusesReachTheCallerAsReplies) {
  HttpClient client;
  auto result = run(client.fetch(get("/status/500"), 1024));
  EXPECT_EQ(result.head.status, 500);
  EXPECT_EQ(result.body, "broken");
  auto error = UrlError::forStatus(500);
  EXPECT_EQ(error.httpStatus(), 500);
  EXPECT_FALSE(UrlError(UrlErrorCode::timedOut, "x").httpStatus());
}

TEST_F(HttpClientTest, IdleLimitEndsAStalledReplyBeforeAndAfterItsHead) {
  HttpClient client;
  auto beforeHead = get("/stall-before-head");
  beforeHead.idleTimeout = 0.3;
  EXPECT_EQ(errorCodeOf(client.send(beforeHead)), static_cast<int>(UrlErrorCode::timedOut));
  auto afterLine = get("/stall-after-line");
  afterLine.idleTimeout = 0.3;
  EXPECT_EQ(errorCodeOf([&]() -> asio::awaitable<void> {
              auto response = co_await client.send(afterLine);
              EXPECT_EQ(co_await response->readLine(), "data: first");
              while (co_await response->readLine()) {
              }
            }()),
            static_cast<int>(UrlErrorCode::timedOut));
}

TEST_F(HttpClientTest, TotalLimitEndsAReplyThatNeverStopsTrickling) {
  HttpClient client;
  auto request = get("/trickle");
  request.idleTimeout = 10;
  request.totalTimeout = 0.5;
  EXPECT_EQ(errorCodeOf(client.fetch(request, 1 << 20)), static_cast<int>(UrlErrorCode::timedOut));
}

TEST_F(HttpClientTest, ApiCallsGetTheRedirectItselfAndNeverFollowIt) {
  HttpClient client;
  auto result = run(client.fetch(get("/redirect/0"), 1024));
  EXPECT_EQ(result.head.status, 302);
  EXPECT_EQ(finalHits_.load(), 0);
}

TEST_F(HttpClientTest, FollowedRedirectsStopAtTheLimitAndDropCredentials) {
  HttpClient client;
  auto request = get("/redirect/4");  // five redirects in all
  request.maxRedirects = 5;
  request.headers.push_back({"Authorization", "Bearer secret"});
  auto result = run(client.fetch(request, 1024));
  EXPECT_EQ(result.head.status, 200);
  EXPECT_EQ(result.body, "final");
  EXPECT_EQ(result.head.url, server_.url("/final"));
  EXPECT_FALSE(finalHadAuthorization_.load());
  auto away = get("/redirect-away");
  away.maxRedirects = 5;
  EXPECT_EQ(errorCodeOf(client.fetch(away, 1024)), static_cast<int>(UrlErrorCode::unsupportedURL));
  auto tooMany = get("/redirect/5");
  tooMany.maxRedirects = 5;
  EXPECT_EQ(errorCodeOf(client.fetch(tooMany, 1024)), static_cast<int>(UrlErrorCode::httpTooManyRedirects));
}

TEST_F(HttpClientTest, OnlyHttpsOrLoopbackHttpIsFetchedAndOthersNeverConnect) {
  murmory::testing::Socks5Server proxy;
  HttpClientConfiguration configuration;
  configuration.proxy = proxy.url();
  HttpClient client(configuration);
  for (const char* url : {"http://example.com/", "http://192.0.2.1:1/", "http://127.0.0.1.example.com/",
                          "ftp://127.0.0.1/", "file:///etc/passwd", "not a url"}) {
    HttpRequest request;
    request.url = url;
    EXPECT_EQ(errorCodeOf(client.send(request)), static_cast<int>(UrlErrorCode::unsupportedURL)) << url;
  }
  auto redirectedAway = get("/hello");
  redirectedAway.url = "http://localhost:" + std::to_string(server_.port()) + "/hello";
  EXPECT_EQ(run(client.fetch(redirectedAway, 1024)).head.status, 200);
  EXPECT_EQ(proxy.connections(), 1);  // only the loopback request went anywhere
}

TEST_F(HttpClientTest, Socks5hProxyResolvesTheHostName) {
  murmory::testing::Socks5Server proxy;
  HttpClientConfiguration configuration;
  configuration.proxy = proxy.url();
  HttpClient client(configuration);
  auto request = get("/hello");
  request.url = "http://localhost:" + std::to_string(server_.port()) + "/hello";
  EXPECT_EQ(run(client.fetch(request, 1024)).body, "hello ");
  EXPECT_EQ(proxy.requestedHosts(), std::vector<std::string>{"localhost"});
}

TEST_F(HttpClientTest, RefusedConnectionIsCannotConnectOrNotConnectedWhenThereIsNoPath) {
  // A port that was free a moment ago.
  int port;
  {
    LoopbackServer closed;
    closed.start();
    port = closed.port();
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  HttpClient online;
  EXPECT_EQ(errorCodeOf(online.send(request)), static_cast<int>(UrlErrorCode::cannotConnectToHost));
  auto monitor = std::make_shared<FakeNetworkMonitor>(NetworkStatus{false, false});
  HttpClient offline(HttpClientConfiguration::standard, monitor);
  EXPECT_EQ(errorCodeOf(offline.send(request)), static_cast<int>(UrlErrorCode::notConnectedToInternet));
}

TEST_F(HttpClientTest, CancellingAPendingReadEndsItAtOnce) {
  HttpClient client;
  asio::cancellation_signal signal;
  std::chrono::steady_clock::time_point cancelledAt;
  auto reader = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto response = co_await client.send(get("/stall-after-line"));
    EXPECT_EQ(co_await response->readLine(), "data: first");
    EXPECT_EQ(co_await response->readLine(), "");
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    timer.async_wait([&](std::error_code) {
      cancelledAt = std::chrono::steady_clock::now();
      signal.emit(asio::cancellation_type::terminal);
    });
    co_return co_await response->readLine();
  };
  auto future = asio::co_spawn(context_, reader(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  context_.run();
  auto returnedAt = std::chrono::steady_clock::now();
  try {
    future.get();
    ADD_FAILURE() << "the read was not cancelled";
  } catch (const UrlError& e) {
    EXPECT_EQ(e.code(), UrlErrorCode::cancelled);
  }
  // The stall lasts 20 s; anything near it means the cancel waited for the server.
  EXPECT_LT(returnedAt - cancelledAt, 2s);
}

TEST_F(HttpClientTest, CancellingWhileWaitingForTheHeadEndsTheRequest) {
  HttpClient client;
  asio::cancellation_signal signal;
  asio::steady_timer timer(context_, 50ms);
  timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  auto future = asio::co_spawn(context_, client.send(get("/stall-before-head")),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  context_.run();
  try {
    future.get();
    ADD_FAILURE() << "the request was not cancelled";
  } catch (const UrlError& e) {
    EXPECT_EQ(e.code(), UrlErrorCode::cancelled);
  }
}

TEST_F(HttpClientTest, LogsCarryNeitherQueriesNorUserInfoNorHeaders) {
  std::vector<std::string> messages;
  std::mutex mutex;
  Logger::setSinkForTesting([&](const LogRecord& record) {
    std::lock_guard lock(mutex);
    messages.push_back(record.message);
  });
  HttpClient client;
  auto request = get("/hello");
  request.url = "http://user:pass-secret@127.0.0.1:" + std::to_string(server_.port()) + "/hello?key=query-secret";
  request.headers.push_back({"Authorization", "Bearer header-secret"});
  run(client.fetch(request, 1024));
  Logger::setSinkForTesting(nullptr);
  ASSERT_FALSE(messages.empty());
  for (const auto& message : messages) {
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

}  // namespace

namespace murmory::platform {
namespace {

// A secret pasted with its line end (or any control character) never reaches a server, whoever
// the caller is, and the refusal does not repeat the value.
// A kept-alive connection the server drops under a request: curl sends it again, unasked, on a new
// connection when it reused one. Only a request that may safely arrive twice (GET, HEAD) is
// resent so; any other fails, and its caller decides (a deletion told "not confirmed").
TEST(HttpClientReuse, OnlyARequestThatMaySafelyArriveTwiceIsResentAfterADroppedConnection) {
  for (const std::string method : {"GET", "DELETE", "POST"}) {
    SCOPED_TRACE(method);
    std::atomic<bool> droppedOnce{false};
    murmory::testing::DroppingServer server([&](const std::string&, const std::string& path, int) -> std::optional<std::string> {
      if (path == "/v1/account" && !droppedOnce.exchange(true)) return std::nullopt;
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
    });
    asio::io_context context;
    HttpClient client;
    HttpRequest warm;
    warm.url = server.url("/hello");
    EXPECT_EQ(murmory::testing::runCoroutine(context, client.fetch(warm, 1024)).body, "ok");
    HttpRequest request;
    request.method = method;
    request.url = server.url("/v1/account");
    if (method == "GET") {
      EXPECT_EQ(murmory::testing::runCoroutine(context, client.fetch(request, 1024)).body, "ok");
      EXPECT_EQ(server.requests(), 3);  // resent once, on a second connection
    } else {
      try {
        murmory::testing::runCoroutine(context, client.fetch(request, 1024));
        ADD_FAILURE() << "answered";
      } catch (const UrlError& e) {
        EXPECT_EQ(e.code(), UrlErrorCode::networkConnectionLost);
      }
      EXPECT_EQ(server.requests(), 2);  // never sent twice
    }
  }
}

TEST(HttpClientHeaders, AControlCharacterInAHeaderIsRefusedBeforeSending) {
  asio::io_context context;
  HttpClient client;
  const std::vector<std::string> values = {"Bearer tok\n", "key\r\nX-Evil: 1", std::string("a\0b", 3), "tab\there",
                                           "del\x7f"};
  for (const auto& value : values) {
    HttpRequest request;
    request.url = "http://127.0.0.1:9/never";
    request.headers = {{"Authorization", value}};
    try {
      murmory::testing::runCoroutine(context, client.send(request));
      ADD_FAILURE() << "sent";
    } catch (const UrlError& e) {
      EXPECT_EQ(e.code(), UrlErrorCode::invalidHeader);
      EXPECT_EQ(std::string(e.what()).find("tok"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("key"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace murmory::platform

namespace murmory::platform {
namespace {

// A whole recording goes out between its multipart head and tail without being read into memory.
TEST(HttpClientFileBody, TheFileIsSentBetweenItsPrefixAndSuffix) {
  murmory::testing::LoopbackServer server;
  std::string received;
  std::string contentLength;
  server.routes().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    contentLength = req.get_header_value("Content-Length");
    res.set_content("ok", "text/plain");
  });
  server.start();
  const auto file = std::filesystem::temp_directory_path() / ("murmory-upload-" + std::to_string(::getpid()));
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  {
    std::ofstream out(file, std::ios::binary);
    out << content;
  }
  asio::io_context context;
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/upload");
  request.bodyFile = file;
  request.bodyFilePrefix = "HEAD\r\n";
  request.bodyFileSuffix = "\r\nTAIL";
  const auto result = murmory::testing::runCoroutine(context, client.fetch(request, 1024));
  std::filesystem::remove(file);
  EXPECT_EQ(result.head.status, 200);
  EXPECT_EQ(received, "HEAD\r\n" + content + "\r\nTAIL");
  EXPECT_EQ(contentLength, std::to_string(content.size() + 12));
}

}  // namespace
}  // namespace murmory::platform
