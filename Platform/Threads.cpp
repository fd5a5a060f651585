#include "Platform/Threads.h"

#include <asio/post.hpp>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <system_error>

#include <opencv2/core/utility.hpp>

namespace murmory::platform {

QualityOfService qualityOfService(int rawValue) {
  switch (rawValue) {
    case 33: return QualityOfService::userInteractive;
    case 25: return QualityOfService::userInitiated;
    case 17: return QualityOfService::utility;
    case 9: return QualityOfService::background;
    case -1: return QualityOfService::standard;
    default: return QualityOfService::utility;
  }
}

int niceValue(QualityOfService quality) {
  switch (quality) {
    case QualityOfService::utility: return 10;
    case QualityOfService::background: return 19;
    default: return 0;
  }
}

void configureCurrentThread(std::string_view name, QualityOfService quality) {
  const std::string shortName(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), shortName.c_str());
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  const int wanted = niceValue(quality);
  if (wanted > current) (void)::setpriority(PRIO_PROCESS, tid, wanted);
}

namespace {

struct Start {
  std::string name;
  QualityOfService quality;
  std::function<void()> body;
};

void* runStart(void* argument) {
  std::unique_ptr<Start> start(static_cast<Start*>(argument));
  configureCurrentThread(start->name, start->quality);
  start->body();
  return nullptr;
}

}  // namespace

void startDetachedThread(std::string name, QualityOfService quality, std::size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (int rc = ::pthread_attr_init(&attributes); rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackBytes > 0) {
    if (int rc = ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN)); rc != 0) {
      ::pthread_attr_destroy(&attributes);
      throw std::system_error(rc, std::generic_category(), "pthread_attr_setstacksize");
    }
  }
  auto* start = new Start{std::move(name), quality, std::move(body)};
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attributes, &runStart, start);
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete start;
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
}

std::unique_ptr<asio::thread_pool> makeConfiguredPool(std::string name, std::size_t threads, QualityOfService quality) {
  threads = std::max<std::size_t>(threads, 1);
  auto pool = std::make_unique<asio::thread_pool>(threads);
  // Each job waits for all the others, so each runs on a thread of its own: every thread is named
  // and prioritised before the pool is handed out.
  struct Latches {
    explicit Latches(std::ptrdiff_t n) : arrived(n), configured(n) {}
    std::latch arrived;
    std::latch configured;
  };
  auto latches = std::make_shared<Latches>(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t i = 0; i < threads; ++i) {
    asio::post(*pool, [latches, name, quality] {
      latches->arrived.arrive_and_wait();
      configureCurrentThread(name, quality);
      latches->configured.count_down();
    });
  }
  latches->configured.wait();
  return pool;
}

void runPictureOperationsOnCallingThreads() { cv::setNumThreads(0); }

}  // namespace murmory::platform
