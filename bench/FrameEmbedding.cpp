// Frames through the indexing embedder (MLXFrameEmbedder on its FrameEmbedderThread, awaited from
// a coroutine as the indexing pass awaits it) against the bare llama.cpp and mtmd calls on the
// same loaded-model settings, on the bench-size random gemma-embedding2 text model and gemma4v
// projector that make_tiny_models --bench writes (the real pair's layout, F16), the same 1080p
// frames, a budget of 70 image tokens, the same processor threads. Both sides run at the indexing
// priority (nice +10) and time only the frames, the models loaded beforehand. Target: at most 1.1x.
// Rounds of the two are interleaved, each side first in every other; medians (MURMORY_BENCH_ROUNDS, 9 by default; MURMORY_BENCH_FRAMES
// frames a round, 12 by default).
// Last measured (unpinned, a busy shared machine, load about 50 on 32 cores, 9 rounds of 12 frames):
// 835 ms a frame against 857 ms bare, median ratio 1.02 (0.87 to 1.15 by round); 66 image tokens.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>
#include <llama.h>
#include <mtmd.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "BenchModels.h"
#include "Intelligence/FrameSearch/FrameEmbedderThread.h"
#include "Intelligence/FrameSearch/FrameIndexingConfiguration.h"
#include "Intelligence/FrameSearch/MLXFrameEmbedder.h"
#include "Intelligence/FrameSearch/MLXModelFolder.h"
#include "Platform/Runtime/FrameEmbeddingModel.h"

namespace {

namespace fs = std::filesystem;
using namespace murmory;
using Clock = std::chrono::steady_clock;
using bench::median;

const auto& configuration = ai::FrameIndexingConfiguration::standard;

int setting(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value ? std::max(1, std::atoi(value)) : otherwise;
}

// Screens of a meeting: a light page, a title, lines of text and a few coloured blocks, each its own.
std::vector<cv::Mat> frames(int count) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> x(0, 1500), y(100, 900), shade(0, 255);
  std::vector<cv::Mat> all;
  for (int i = 0; i < count; ++i) {
    cv::Mat picture(1080, 1920, CV_8UC3, cv::Scalar(250, 250, 250));
    cv::putText(picture, "Quarterly review " + std::to_string(i + 1), {160, 200}, cv::FONT_HERSHEY_DUPLEX, 2.6, {0, 0, 0}, 3);
    for (int line = 0; line < 8; ++line)
      cv::putText(picture, "line " + std::to_string(line) + " of notes on frame " + std::to_string(i), {200, 320 + 60 * line},
                  cv::FONT_HERSHEY_DUPLEX, 1.2, {40, 40, 40}, 2);
    for (int block = 0; block < 3; ++block)
      cv::rectangle(picture, cv::Rect(x(random), y(random), 360, 160), cv::Scalar(shade(random), shade(random), shade(random)),
                    cv::FILLED);
    all.push_back(picture);
  }
  return all;
}

// Runs `body` on a thread of its own at the indexing priority, as the embedder thread runs.
template <class Fn>
void atIndexingPriority(Fn body) {
  std::thread([&] {
    platform::configureCurrentThread("bench-bare", configuration.indexingQoS);
    body();
  }).join();
}

// The llama.cpp and mtmd calls alone: the text model and projector loaded as the runtime loads
// them, then per frame the picture to RGB, the projector's tokens and encoding, one batch of the
// begin token and the picture's rows, the pooled vector.
class BareCalls {
 public:
  explicit BareCalls(const fs::path& folder) {
    llama_backend_init();
    auto modelParams = llama_model_default_params();
    modelParams.n_gpu_layers = 0;
    model_ = llama_model_load_from_file((folder / ai::MLXModelFolder::textModelFileName).c_str(), modelParams);
    if (!model_) throw std::runtime_error("no text model");
    auto contextParams = llama_context_default_params();
    contextParams.n_ctx = contextParams.n_batch = contextParams.n_ubatch = 2048;
    contextParams.n_seq_max = 1;
    contextParams.n_threads = contextParams.n_threads_batch = platform::frameEmbeddingThreads();
    contextParams.embeddings = true;
    contextParams.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    contextParams.no_perf = true;
    context_ = llama_init_from_model(model_, contextParams);
    auto params = mtmd_context_params_default();
    params.use_gpu = false;
    params.print_timings = false;
    params.n_threads = platform::frameEmbeddingThreads();
    params.warmup = false;
    params.image_max_tokens = static_cast<int>(configuration.softTokens);
    projector_ = mtmd_init_from_file((folder / ai::MLXModelFolder::projectorFileName).c_str(), model_, params);
    if (!context_ || !projector_) throw std::runtime_error("the pair did not load");
    begin_ = llama_vocab_bos(llama_model_get_vocab(model_));
    width_ = llama_model_n_embd_inp(model_);
  }
  ~BareCalls() {
    mtmd_free(projector_);
    llama_free(context_);
    llama_model_free(model_);
  }

  std::vector<float> embed(const cv::Mat& bgr) {
    cv::cvtColor(bgr, rgb_, cv::COLOR_BGR2RGB);
    mtmd_bitmap* bitmap = mtmd_bitmap_init(static_cast<std::uint32_t>(rgb_.cols), static_cast<std::uint32_t>(rgb_.rows), rgb_.data);
    mtmd_input_chunks* chunks = mtmd_input_chunks_init();
    mtmd_input_part part{nullptr, bitmap};
    const mtmd_input_part* parts[] = {&part};
    if (mtmd_tokenize_from_parts(projector_, chunks, parts, 1, false) != 0) throw std::runtime_error("tokenize");
    const mtmd_input_chunk* image = nullptr;
    for (std::size_t i = 0; i < mtmd_input_chunks_size(chunks); ++i)
      if (mtmd_input_chunk_get_type(mtmd_input_chunks_get(chunks, i)) == MTMD_INPUT_CHUNK_TYPE_IMAGE)
        image = mtmd_input_chunks_get(chunks, i);
    if (!image) throw std::runtime_error("no image chunk");
    const auto tokens = static_cast<std::int64_t>(mtmd_input_chunk_get_n_tokens(image));
    if (mtmd_encode_chunk(projector_, image) != 0) throw std::runtime_error("encode");
    const float* rows = mtmd_get_output_embd(projector_);
    llama_batch_ext* batch = llama_batch_ext_init(context_);
    llama_pos position = 0;
    auto add = [&](std::int32_t index) {
      llama_batch_ext_set_pos(batch, index, &position);
      llama_batch_ext_set_output_embd(batch, index, true);
      ++position;
    };
    add(llama_batch_ext_add_token(batch, 0, begin_));
    for (std::int64_t i = 0; i < tokens; ++i)
      add(llama_batch_ext_add_embd(batch, 0, llama_embd{rows + i * width_, 1, static_cast<std::size_t>(width_)}));
    if (llama_process(context_, LLAMA_PROCESS_TYPE_ENCODE, batch) != 0) throw std::runtime_error("process");
    const float* values = llama_get_embeddings_seq(context_, 0);
    std::vector<float> vector(values, values + llama_model_n_embd_out(model_));
    llama_batch_ext_free(batch);
    mtmd_input_chunks_free(chunks);
    mtmd_bitmap_free(bitmap);
    lastTokens = tokens;
    return vector;
  }

  std::int64_t lastTokens = 0;

 private:
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  mtmd_context* projector_ = nullptr;
  llama_token begin_ = 0;
  std::int64_t width_ = 0;
  cv::Mat rgb_;
};

void BM_FrameEmbedding(benchmark::State& state) {
  const auto model = bench::benchModel((std::string("bench-embeddinggemma-2/") + ai::MLXModelFolder::textModelFileName).c_str());
  if (model.empty()) return state.SkipWithError("no benchmark model");
  const auto folder = model.parent_path();
  const auto pictures = frames(setting("MURMORY_BENCH_FRAMES", 12));
  const int rounds = setting("MURMORY_BENCH_ROUNDS", 9);

  auto thread = std::make_shared<ai::FrameEmbedderThread>("fs-index", configuration.indexingQoS);
  ai::MLXFrameEmbedder embedder(ai::MLXFrameEmbedder::Options{folder, "eg2-mlx:bench:t70", configuration.softTokens,
                                                             configuration.mlxCacheLimitBytes,
                                                             ai::MLXFrameEmbedder::TokenizerMode::imageOnly, true,
                                                             configuration.searchQueryPrompt});
  // Ours, as the pass awaits it: each frame handed to the embedder thread from a coroutine.
  auto ours = [&](auto body) {
    asio::io_context context;
    std::exception_ptr failure;
    asio::co_spawn(context, body(), [&](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure) std::rethrow_exception(failure);
  };
  ours([&]() -> asio::awaitable<void> { co_await thread->run([&] { embedder.load(); }); });
  std::unique_ptr<BareCalls> bare;
  atIndexingPriority([&] { bare = std::make_unique<BareCalls>(folder); });

  std::vector<double> ourSeconds, bareSeconds, ratios;
  std::int64_t ourTokens = 0;
  for (auto _ : state) {
    // One frame each first: the first call sizes the runtimes' buffers.
    ours([&]() -> asio::awaitable<void> { co_await thread->run([&] { return embedder.embed(pictures[0]); }); });
    atIndexingPriority([&] { bare->embed(pictures[0]); });
    auto runOurs = [&] {
      const auto began = Clock::now();
      ours([&]() -> asio::awaitable<void> {
        for (const auto& picture : pictures) {
          auto vector = co_await thread->run([&] { return embedder.embed(picture); });
          benchmark::DoNotOptimize(vector);
        }
      });
      ourSeconds.push_back(std::chrono::duration<double>(Clock::now() - began).count());
      ourTokens = embedder.lastFrameTokens();
    };
    auto runBare = [&] {
      atIndexingPriority([&] {
        const auto start = Clock::now();
        for (const auto& picture : pictures) {
          auto vector = bare->embed(picture);
          benchmark::DoNotOptimize(vector);
        }
        bareSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      });
    };
    for (int round = 0; round < rounds; ++round) {
      // Each side goes first in every other round, so a load that grows or fades weighs on both.
      if (round % 2 == 0) {
        runOurs();
        runBare();
      } else {
        runBare();
        runOurs();
      }
      ratios.push_back(ourSeconds.back() / bareSeconds.back());
      std::fprintf(stderr, "round %d: ours %.3f s, bare %.3f s, ratio %.3f\n", round + 1, ourSeconds.back(), bareSeconds.back(),
                   ratios.back());
    }
  }
  ours([&]() -> asio::awaitable<void> { co_await thread->run([&] { embedder.unload(); }); });
  thread->stop();
  if (ourTokens != bare->lastTokens) state.SkipWithError("the two sides made different image tokens");
  const double frameCount = static_cast<double>(pictures.size());
  state.counters["ours_ms_per_frame"] = 1000 * median(ourSeconds) / frameCount;
  state.counters["bare_ms_per_frame"] = 1000 * median(bareSeconds) / frameCount;
  state.counters["ratio"] = median(ratios);
  state.counters["image_tokens"] = static_cast<double>(ourTokens);
}
BENCHMARK(BM_FrameEmbedding)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
