// Slide extraction of a corpus of generated decks (tests/support/GeneratedDecks.h, a fixed seed):
// window sizes from 960x540 to 2400x1350, light and dark themes, headers, footers, logos, text of 24
// to 96 px, slides of 3 to 60 s, one-word title changes, build steps, a playing video in a slide
// and revisits, each deck a recording made with ffmpeg and read by the real decoder and Tesseract as
// the application runs them. Prints, beside the goal, the share of slides found within 1 s of their
// first showing (and within one 2 s sampling step), the appearances told falsely as a slide shown
// again, and the share of words of 24 px or more that the stored slides and key screens hold at a
// time they were shown. The recordings are kept in the build tree (bench-inputs/decks).
// MURMORY_DECKS_SEED and MURMORY_DECKS_COUNT draw another corpus; MURMORY_DECKS_MISSES=1 lists
// every miss, MURMORY_DECKS_ONLY=deck4 runs that deck alone, MURMORY_SLIDES_TRACE=1 prints the
// pipeline's trace and each deck's showings, MURMORY_DECKS_STORED=1 what extraction stored.
// Last measured (seed 20261230, 232 slides, load 40-60): within 1 s 0.996 (0.922 before this
// round's mends), within a step 0.996 (0.927), false "shown again" 0 (1), words of 24 px or more
// 0.999 (0.986); extraction 89 s (149 s at load 60-90 before). Mended: a title word replaced in small type (deck4's "east" then
// "west"), video slides shown a sample or two and the words around a playing video, and slides of
// a small title over a line or two (deck8, deck13) read as no slide. The miss left is deck9's
// "analytics integration plan 4565 4395", whose last number the generator draws past the window's
// edge and under the logo: no viewer reads it either. Another corpus (MURMORY_DECKS_SEED=20261231,
// MURMORY_DECKS_COUNT=8, 135 slides): 0.985, 0 and 0.995; its two misses are titles that gained a
// number: deck3's read a character wrong ("feedback 4/732"), deck6's cut at its time but joined to
// the slide before it as the same words.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Intelligence/FrameSearch/Slides/SlideExtractionJob.h"
#include "Platform/Threads.h"
#include "support/GeneratedDecks.h"

#ifndef MURMORY_BENCH_DIR
#define MURMORY_BENCH_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using namespace murmory;

fs::path folder() {
  return fs::path(std::getenv("MURMORY_BENCH_DIR") ? std::getenv("MURMORY_BENCH_DIR") : MURMORY_BENCH_DIR) / "bench-inputs" /
         "decks";
}

std::uint32_t seed() {
  const char* s = std::getenv("MURMORY_DECKS_SEED");
  return s ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : 20261230u;
}

void extract(const std::shared_ptr<db::DatabaseManager>& manager, std::int64_t id, const fs::path& video,
             const fs::path& store) {
  auto job = ai::SlideExtractionJob::live(manager, ai::SlidesConfiguration::standard);
  job.imageStore = ai::SlideImageStore(store / "Slides", ai::SlidesConfiguration::standard);
  job.screenImageStore = job.imageStore.sibling(ai::SlideImageStore::Folder::screens);
  // MURMORY_SLIDES_TRACE=1 prints the pipeline's trace, to see why a deck gives what it gives.
  if (std::getenv("MURMORY_SLIDES_TRACE"))
    job.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  asio::io_context context;
  std::exception_ptr failure;
  asio::co_spawn(context, job.run(id, video, true), [&](std::exception_ptr e, ai::SlideExtractionOutcome) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

void BM_GeneratedDeckSlides(benchmark::State& state) {
  platform::runPictureOperationsOnCallingThreads();
  const int count = std::getenv("MURMORY_DECKS_COUNT") ? std::atoi(std::getenv("MURMORY_DECKS_COUNT")) : 14;
  const auto decks = testing::generateDecks(seed(), count, 17);
  // Named by the generator's version too: a changed generator draws other decks.
  const fs::path base = folder() / ("v1-" + std::to_string(seed()));
  testing::DeckScore total;
  double seconds = 0, videoSeconds = 0;
  for (auto _ : state) {
    for (std::size_t d = 0; d < decks.size(); ++d) {
      const auto& deck = decks[d];
      if (const char* only = std::getenv("MURMORY_DECKS_ONLY"); only && deck.name.find(only) != 0) continue;
      const fs::path video = base / (deck.name + ".mp4");
      if (!fs::exists(video) && !testing::writeDeckVideo(deck, base / "pictures" / deck.name, video))
        throw std::runtime_error("ffmpeg did not make " + video.string());
      fs::remove_all(base / "pictures" / deck.name);
      fs::remove(base / "bench.db");
      fs::remove_all(base / "store");
      auto manager = std::make_shared<db::DatabaseManager>(base / "bench.db");
      const auto id = manager->saveRecording("Deck", platform::Date(std::chrono::seconds(1'700'000'000)),
                                             static_cast<double>(deck.durationMs()) / 1000.0, base / "a.m4a", 1,
                                             std::string("zoom.us"), std::nullopt, 0.0, false);
      const auto start = std::chrono::steady_clock::now();
      extract(manager, id, video, base / "store");
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      videoSeconds += static_cast<double>(deck.durationMs()) / 1000.0;
      if (std::getenv("MURMORY_SLIDES_TRACE"))
        for (const auto& s : deck.showings)
          std::fprintf(stderr, "shown %lld-%lld slide %d%s%s \"%s\"\n", static_cast<long long>(s.startMs),
                       static_cast<long long>(s.endMs), s.slide, s.buildStep ? " build" : "", s.video ? " video" : "",
                       s.lines.front().text.c_str());
      if (std::getenv("MURMORY_DECKS_STORED"))
        for (const auto& slide : manager->slides(id)) {
          std::string when;
          for (const auto& a : slide.appearances())
            when += " " + std::to_string(a.startMs) + "-" + std::to_string(a.endMs);
          std::fprintf(stderr, "stored slide%s \"%s\"\n", when.c_str(), slide.ocrText().c_str());
        }
      const auto score = testing::scoreDeck(deck, manager->slides(id), manager->screenCaptures(id));
      std::fprintf(stderr, "%s: %d slides, %d within 1 s, %d within a step, %d false shown again, words %d/%d\n",
                   deck.name.c_str(), score.slides, score.foundWithinSecond, score.foundWithinStep, score.falseShownAgain,
                   score.wordsFound, score.words);
      total += score;
    }
  }
  if (std::getenv("MURMORY_DECKS_MISSES"))
    for (const auto& miss : total.misses) std::fprintf(stderr, "  %s\n", miss.c_str());
  auto share = [](int a, int b) { return b == 0 ? 0.0 : static_cast<double>(a) / b; };
  std::fprintf(stderr,
               "seed %u, %zu decks, %d slides of 3 s or more, %.0f s of video, extraction %.0f s\n"
               "  found within 1 s of first showing: %.3f (goal 1.000)\n"
               "  found within one sampling step:    %.3f\n"
               "  false \"shown again\":               %d (goal 0)\n"
               "  words of 24 px or more found:      %.3f of %d (goal 1.000)\n",
               seed(), decks.size(), total.slides, videoSeconds, seconds, share(total.foundWithinSecond, total.slides),
               share(total.foundWithinStep, total.slides), total.falseShownAgain, share(total.wordsFound, total.words),
               total.words);
  state.counters["slides"] = total.slides;
  state.counters["found_within_1s"] = share(total.foundWithinSecond, total.slides);
  state.counters["found_within_step"] = share(total.foundWithinStep, total.slides);
  state.counters["false_shown_again"] = total.falseShownAgain;
  state.counters["words_24px_found"] = share(total.wordsFound, total.words);
  state.counters["extraction_s"] = seconds;
}
BENCHMARK(BM_GeneratedDeckSlides)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
