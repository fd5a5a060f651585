// The vector store in one SQLite file: documents with their vectors, an FTS5 table over their texts
// (kept by triggers), and a meta table of the label and the vector length. The vectors are also held
// in memory, as floats or as int8 copies, for the brute-force scan.
#include <sys/mman.h>
#include <sys/stat.h>

#include <asio.hpp>
#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <limits>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "Platform/FloatBlob.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"
#include "Platform/VectorStore.h"

namespace murmory::platform {

const VectorStoreConfiguration VectorStoreConfiguration::standard{};

namespace {

using sqlite::Connection;
using sqlite::Transaction;

const Logger& log() {
  static const Logger l("VectorStore");
  return l;
}

[[noreturn]] void fail(VectorStoreErrorCode code, const std::string& message) { throw VectorStoreError(code, message); }

// A scored row of the scan, and the order that keeps the best: higher score, then lower rowid.
struct Scored {
  float score;
  std::int64_t rowid;
};
bool better(const Scored& a, const Scored& b) { return a.score != b.score ? a.score > b.score : a.rowid < b.rowid; }

// The best `count` of `all`, best first.
void keepBest(std::vector<Scored>& all, std::size_t count) {
  if (all.size() > count) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(), better);
    all.resize(count);
  }
  std::sort(all.begin(), all.end(), better);
}

float dot(const float* a, const float* b, std::size_t n) {
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// The scan of every int8 copy is the search's main cost: built for AVX2 as well, and chosen at run
// time, since the baseline build leaves the loop unvectorised. The sum is exact either way.
__attribute__((target_clones("avx2", "default"), optimize("O3"))) std::int32_t dot8(const std::int8_t* a,
                                                                                    const std::int8_t* b,
                                                                                    std::size_t n) {
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum += static_cast<std::int16_t>(a[i]) * static_cast<std::int16_t>(b[i]);
  return sum;
}

// Keeps the best `count` of the rows offered: offers below `floor()` cannot be among them; the
// buffer is trimmed to the best when it fills.
class BestRows {
 public:
  explicit BestRows(std::size_t count) : count_(std::max<std::size_t>(count, 1)) { rows_.reserve(count_ * 4 + 64); }
  float floor() const { return floor_; }
  void offer(float score, std::int64_t rowid) {
    if (score < floor_) return;
    rows_.push_back({score, rowid});
    if (rows_.size() >= count_ * 4 + 64) {
      keepBest(rows_, count_);
      floor_ = rows_.back().score;
    }
  }
  // Best first.
  std::vector<Scored> take() {
    keepBest(rows_, count_);
    return std::move(rows_);
  }

 private:
  std::size_t count_;
  float floor_ = -std::numeric_limits<float>::infinity();
  std::vector<Scored> rows_;
};

// The rows of a scan of int8 copies: row i is rows[i × n ...], its scale scales[i].
struct CompressedRows {
  const std::int8_t* rows;
  const float* scales;
  const std::int64_t* rowids;
  std::size_t n;
};

// The estimate of a row's cosine from its copy, the question's and both scales, in this order of
// multiplication everywhere so that every path ranks alike.
inline float estimate(std::int32_t sum, float questionScale, float rowScale) {
  return static_cast<float>(sum) * questionScale * rowScale;
}

void scanPortable(const CompressedRows& in, const std::int8_t* q, float qScale, std::size_t begin, std::size_t end,
                  BestRows& best) {
  for (std::size_t i = begin; i < end; ++i)
    best.offer(estimate(dot8(q, in.rows + i * in.n, in.n), qScale, in.scales[i]), in.rowids[i]);
}

// Eight rows at a time, each read straight through: |q| times the row's bytes carrying q's sign,
// summed in pairs (at most 2 x 127 x 127, no saturation: the copies stay within ±127) and then in
// fours; the eight estimates are then held against the floor at once, so a row costs a branch
// only when it may count. Exact sums, as dot8.
__attribute__((target("avx2"))) void scanAvx2(const CompressedRows& in, const std::int8_t* q, float qScale,
                                              std::size_t begin, std::size_t end, BestRows& best) {
  const std::size_t n = in.n, wide = n / 32 * 32;
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256 questionScale = _mm256_set1_ps(qScale);
  std::size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    __m256i sums[8];
    for (std::size_t r = 0; r < 8; ++r) {
      const std::int8_t* row = in.rows + (i + r) * n;
      __m256i sum = _mm256_setzero_si256();
      for (std::size_t k = 0; k < wide; k += 32) {
        const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
        const __m256i rv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(qv), _mm256_sign_epi8(rv, qv)), ones));
      }
      sums[r] = sum;
    }
    // Eight vectors of partial sums into one vector of eight totals.
    const __m256i h01 = _mm256_hadd_epi32(sums[0], sums[1]), h23 = _mm256_hadd_epi32(sums[2], sums[3]);
    const __m256i h45 = _mm256_hadd_epi32(sums[4], sums[5]), h67 = _mm256_hadd_epi32(sums[6], sums[7]);
    const __m256i h0123 = _mm256_hadd_epi32(h01, h23), h4567 = _mm256_hadd_epi32(h45, h67);
    __m256i totals = _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20), _mm256_permute2x128_si256(h0123, h4567, 0x31));
    if (wide < n) {
      alignas(32) std::int32_t tails[8];
      for (std::size_t r = 0; r < 8; ++r) {
        const std::int8_t* row = in.rows + (i + r) * n;
        std::int32_t tail = 0;
        for (std::size_t k = wide; k < n; ++k) tail += static_cast<std::int16_t>(q[k]) * static_cast<std::int16_t>(row[k]);
        tails[r] = tail;
      }
      totals = _mm256_add_epi32(totals, _mm256_load_si256(reinterpret_cast<const __m256i*>(tails)));
    }
    const __m256 estimates = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(totals), questionScale), _mm256_loadu_ps(in.scales + i));
    const int counting = _mm256_movemask_ps(_mm256_cmp_ps(estimates, _mm256_set1_ps(best.floor()), _CMP_GE_OQ));
    if (counting == 0) continue;
    alignas(32) float values[8];
    _mm256_store_ps(values, estimates);
    for (std::size_t r = 0; r < 8; ++r)
      if (counting >> r & 1) best.offer(values[r], in.rowids[i + r]);
  }
  scanPortable(in, q, qScale, i, end, best);
}

using Scan = void (*)(const CompressedRows&, const std::int8_t*, float, std::size_t, std::size_t, BestRows&);
Scan chooseScan() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? scanAvx2 : scanPortable;
}

// The int8 copies are read whole at every search: on huge pages the scan waits less for address
// translation. Where the kernel offers none, madvise fails and the memory is ordinary.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t hugePage = 2u << 20;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < hugePage) return std::allocator<T>().allocate(count);
    const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* memory = std::aligned_alloc(hugePage, rounded);
    if (memory == nullptr) throw std::bad_alloc();
    ::madvise(memory, rounded, MADV_HUGEPAGE);
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t count) {
    if (count * sizeof(T) < hugePage) {
      std::allocator<T>().deallocate(memory, count);
    } else {
      std::free(memory);
    }
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

// The int8 copy of a unit vector: q = round(v / s), s = max |v| / 127.
float quantize(const float* v, std::size_t n, std::int8_t* out) {
  float largest = 0;
  for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(v[i]));
  const float scale = largest > 0 ? largest / 127.0f : 1.0f;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int8_t>(std::clamp(std::lround(v[i] / scale), -127L, 127L));
  return scale;
}

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

void translateError(const sqlite::SqliteError& error, bool, void*) {
  throw VectorStoreError(VectorStoreErrorCode::storageFailed, std::string("The vector store failed: ") + error.what());
}

class SqliteVectorStore final : public VectorStore {
 public:
  SqliteVectorStore(std::filesystem::path file, const std::string& label, VectorStoreConfiguration configuration)
      : file_(std::move(file)), configuration_(std::move(configuration)),
        pool_(static_cast<std::size_t>(std::max({configuration_.searchThreads, configuration_.concurrentReads, 1}))) {
    db_ = Connection::open(file_);
    db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    db_.exec(
        "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS documents (rowid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, text TEXT NOT NULL,"
        " vector BLOB NOT NULL, label TEXT NOT NULL);"
        "CREATE VIRTUAL TABLE IF NOT EXISTS documents_fts USING fts5(text, content='documents', content_rowid='rowid');"
        "CREATE TRIGGER IF NOT EXISTS documents_inserted AFTER INSERT ON documents BEGIN"
        " INSERT INTO documents_fts(rowid, text) VALUES (new.rowid, new.text); END;"
        "CREATE TRIGGER IF NOT EXISTS documents_deleted AFTER DELETE ON documents BEGIN"
        " INSERT INTO documents_fts(documents_fts, rowid, text) VALUES ('delete', old.rowid, old.text); END;"
        "CREATE TRIGGER IF NOT EXISTS documents_updated AFTER UPDATE OF text ON documents BEGIN"
        " INSERT INTO documents_fts(documents_fts, rowid, text) VALUES ('delete', old.rowid, old.text);"
        " INSERT INTO documents_fts(rowid, text) VALUES (new.rowid, new.text); END;");
    db_.setErrorTranslator(translateError);
    label_ = meta("label");
    dimensions_ = std::atoi(meta("dimensions").c_str());
    if (label_ != label) {
      if (!label_.empty()) log().info("Vector store emptied: its vectors came from another model");
      resetLocked(label);
    } else {
      loadVectors();
    }
    for (int i = 0; i < std::max(configuration_.concurrentReads, 1); ++i) {
      auto reader = std::make_unique<Reader>(Connection::open(file_));
      reader->connection.setErrorTranslator(translateError);
      readers_.push_back(std::move(reader));
    }
  }

  ~SqliteVectorStore() override {
    pool_.join();
  }

  std::string label() override {
    std::lock_guard lock(mutex_);
    return label_;
  }
  int dimensions() override {
    std::lock_guard lock(mutex_);
    return dimensions_;
  }
  std::size_t documentCount() override {
    std::lock_guard lock(mutex_);
    return rowids_.size();
  }
  bool usesCompressedVectors() override {
    std::lock_guard lock(mutex_);
    return compressed_;
  }

  std::vector<std::string> documentIds() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    ids.reserve(rowids_.size());
    auto stmt = db_.prepare("SELECT id FROM documents");
    while (stmt.step()) ids.push_back(stmt.columnText(0));
    return ids;
  }

  void addDocuments(const std::vector<VectorDocument>& documents) override {
    if (documents.empty()) return;
    std::lock_guard lock(mutex_);
    const int length = dimensions_ > 0 ? dimensions_ : static_cast<int>(documents.front().vector.size());
    std::vector<std::vector<float>> normalized;
    normalized.reserve(documents.size());
    for (const auto& d : documents) {
      if (d.id.empty()) fail(VectorStoreErrorCode::invalidArgument, "A document has no id.");
      if (d.vector.empty() || static_cast<int>(d.vector.size()) != length)
        fail(VectorStoreErrorCode::invalidArgument, "A document's vector has the wrong length.");
      double norm = 0;
      for (float x : d.vector) {
        if (!std::isfinite(x)) fail(VectorStoreErrorCode::invalidArgument, "A document's vector is not a number.");
        norm += static_cast<double>(x) * x;
      }
      if (!(norm > 0) || !std::isfinite(norm)) fail(VectorStoreErrorCode::invalidArgument, "A document's vector has no length.");
      std::vector<float> v = d.vector;
      const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
      for (float& x : v) x *= scale;
      normalized.push_back(std::move(v));
    }
    std::vector<std::int64_t> written(documents.size());
    {
      Transaction transaction(db_);
      if (dimensions_ == 0) setMeta("dimensions", std::to_string(length));
      auto upsert = db_.prepare(
          "INSERT INTO documents (id, text, vector, label) VALUES (?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET"
          " text = excluded.text, vector = excluded.vector, label = excluded.label RETURNING rowid");
      for (std::size_t i = 0; i < documents.size(); ++i) {
        upsert.reset();
        upsert.bind(1, documents[i].id).bind(2, documents[i].text).bindBlob(3, encodeFloats(normalized[i])).bind(4, label_);
        if (!upsert.step()) fail(VectorStoreErrorCode::storageFailed, "A document was not stored.");
        written[i] = upsert.columnInt64(0);
        while (upsert.step()) {
        }
      }
      transaction.commit();
    }
    // Memory follows the file only once the file holds the documents.
    dimensions_ = length;
    for (std::size_t i = 0; i < documents.size(); ++i) place(written[i], normalized[i].data());
    rebalance();
  }

  void deleteDocuments(const std::vector<std::string>& ids) override {
    if (ids.empty()) return;
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> removed;
    {
      Transaction transaction(db_);
      auto erase = db_.prepare("DELETE FROM documents WHERE id = ? RETURNING rowid");
      for (const auto& id : ids) {
        erase.reset();
        erase.bind(1, id);
        while (erase.step()) removed.push_back(erase.columnInt64(0));
      }
      transaction.commit();
    }
    if (removed.empty()) return;
    std::unordered_set<std::int64_t> gone(removed.begin(), removed.end());
    compact([&](std::int64_t rowid) { return gone.count(rowid) != 0; });
    rebalance();
  }

  void reset(const std::string& label) override {
    std::lock_guard lock(mutex_);
    resetLocked(label);
  }

  std::vector<VectorSearchHit> search(const VectorSearchQuery& query) override {
    std::lock_guard lock(mutex_);
    const std::size_t count = rowids_.size();
    if (count == 0) return {};
    const int limit = query.limit > 0 ? query.limit : configuration_.defaultResults;
    const float minimum = query.minimumScore.value_or(configuration_.minimumScore);
    const std::size_t want =
        std::min<std::size_t>(static_cast<std::size_t>(limit) * static_cast<std::size_t>(std::max(configuration_.candidateFactor, 1)), count);

    // Keyword scores, read while the vectors are scanned.
    const std::string match = matchExpression(query.keywords);
    KeywordPass keywordPass(match.empty() ? 0 : std::min(readers_.size(), std::max<std::size_t>(1, count / 4096)), want);
    startKeywordPass(keywordPass, match);
    // The pass's lanes use this frame's state: they end before it does, an exception included.
    struct AwaitPass {
      KeywordPass& pass;
      ~AwaitPass() { pass.done.wait(); }
    } awaitPass{keywordPass};

    std::unordered_map<std::int64_t, float> keyword;
    std::vector<std::int64_t> keywordTop;  // best first

    // Vector candidates, best cosine first; `exact` holds every exact cosine computed.
    std::unordered_map<std::int64_t, float> exact;
    std::vector<std::int64_t> vectorTop;
    const bool withVector = !query.vector.empty() && static_cast<int>(query.vector.size()) == dimensions_;
    std::vector<float> q;
    if (withVector) {
      q = unit(query.vector);
      if (!q.empty() && compressed_) return searchCompressed(q, keywordPass, want, limit, minimum);
      if (!q.empty()) {
        for (const auto& s : scanFloats(q, want)) {
          vectorTop.push_back(s.rowid);
          exact[s.rowid] = s.score;
        }
        finishKeywordPass(keywordPass, keyword, keywordTop);
        for (auto rowid : keywordTop) {
          if (exact.count(rowid)) continue;
          const auto at = position(rowid);
          if (at) exact[rowid] = cosine(q.data(), floats_.data() + *at * static_cast<std::size_t>(dimensions_));
        }
      }
    }

    finishKeywordPass(keywordPass, keyword, keywordTop);

    // Every candidate gets both scores.
    std::vector<std::int64_t> candidates = vectorTop;
    std::unordered_set<std::int64_t> seen(candidates.begin(), candidates.end());
    for (auto rowid : keywordTop)
      if (seen.insert(rowid).second) candidates.push_back(rowid);
    for (auto rowid : vectorTop)
      if (!keyword.count(rowid))
        if (auto score = keywordPass.scoreOf(rowid)) keyword[rowid] = *score;
    struct Row {
      std::string id;
      std::string text;
    };
    std::unordered_map<std::int64_t, Row> rows;
    forChunks(candidates, [&](const std::vector<std::int64_t>& chunk) {
      auto stmt = db_.prepare("SELECT rowid, id, text FROM documents WHERE rowid IN (" + placeholders(chunk.size()) + ")");
      for (std::size_t i = 0; i < chunk.size(); ++i) stmt.bind(static_cast<int>(i + 1), chunk[i]);
      while (stmt.step()) rows[stmt.columnInt64(0)] = {stmt.columnText(1), stmt.columnText(2)};
    });
    std::vector<VectorSearchHit> hits;
    const float w = configuration_.vectorWeight;
    for (auto rowid : candidates) {
      auto row = rows.find(rowid);
      if (row == rows.end()) continue;
      const float v = withVector && exact.count(rowid) ? exact[rowid] : 0.0f;
      const float k = keyword.count(rowid) ? keyword[rowid] : 0.0f;
      const float score = w * v + (1 - w) * k;
      if (!(score >= minimum)) continue;
      hits.push_back({row->second.id, std::move(row->second.text), score});
    }
    return rank(std::move(hits), limit);
  }

 private:
  struct KeywordPass;
  struct Reader {
    explicit Reader(Connection c) : connection(std::move(c)) {}
    Connection connection;
    std::mutex mutex;
  };

  // REQUIRES: mutex_ held for every member below.
  std::string meta(const std::string& key) {
    auto stmt = db_.prepare("SELECT value FROM meta WHERE key = ?");
    stmt.bind(1, key);
    return stmt.step() ? stmt.columnText(0) : std::string();
  }
  void setMeta(const std::string& key, const std::string& value) {
    db_.prepare("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind(1, key)
        .bind(2, value)
        .run();
  }

  void resetLocked(const std::string& label) {
    {
      Transaction transaction(db_);
      // Row by row through the trigger would touch the index once per document.
      db_.exec("DROP TRIGGER IF EXISTS documents_deleted");
      db_.exec("DELETE FROM documents");
      db_.exec("INSERT INTO documents_fts(documents_fts) VALUES ('delete-all')");
      db_.exec(
          "CREATE TRIGGER documents_deleted AFTER DELETE ON documents BEGIN"
          " INSERT INTO documents_fts(documents_fts, rowid, text) VALUES ('delete', old.rowid, old.text); END;");
      setMeta("label", label);
      setMeta("dimensions", "0");
      transaction.commit();
    }
    label_ = label;
    dimensions_ = 0;
    rowids_.clear();
    floats_.clear();
    int8_.clear();
    scales_.clear();
    compressed_ = configuration_.compressedVectors.value_or(false);
  }

  void loadVectors() {
    std::size_t count = 0;
    {
      auto stmt = db_.prepare("SELECT COUNT(*) FROM documents");
      if (stmt.step()) count = static_cast<std::size_t>(stmt.columnInt64(0));
    }
    compressed_ = wantsCompressed(count);
    const auto d = static_cast<std::size_t>(std::max(dimensions_, 0));
    rowids_.reserve(count);
    if (compressed_) {
      int8_.reserve(count * d);
    } else {
      floats_.reserve(count * d);
    }
    auto stmt = db_.prepare("SELECT rowid, vector FROM documents ORDER BY rowid");
    std::size_t skipped = 0;
    while (stmt.step()) {
      auto v = decodeFloats(stmt.columnBlob(1));
      if (v.size() != d || d == 0) {
        ++skipped;
        continue;
      }
      appendVector(stmt.columnInt64(0), v.data());
    }
    if (skipped) log().error("Vector store: {} documents with vectors of another length were left out", skipped);
  }

  bool wantsCompressed(std::size_t count) const {
    return configuration_.compressedVectors.value_or(count > configuration_.inMemoryThreshold);
  }

  void appendVector(std::int64_t rowid, const float* v) {
    const auto d = static_cast<std::size_t>(dimensions_);
    rowids_.push_back(rowid);
    if (compressed_) {
      int8_.resize(int8_.size() + d);
      scales_.push_back(quantize(v, d, int8_.data() + int8_.size() - d));
    } else {
      floats_.insert(floats_.end(), v, v + d);
    }
  }

  std::optional<std::size_t> position(std::int64_t rowid) const {
    if (rowids_.empty() || rowid < rowids_.front() || rowid > rowids_.back()) return std::nullopt;
    // Rowids ascend without repeats, so a rowid's place lies in the span the missing rowids leave:
    // at most `missing` places before rowid - front. A binary search of the whole million would
    // miss the cache at nearly every step.
    const auto offset = static_cast<std::size_t>(rowid - rowids_.front());
    const auto missing = static_cast<std::size_t>(rowids_.back() - rowids_.front()) + 1 - rowids_.size();
    const auto first = rowids_.begin() + static_cast<std::ptrdiff_t>(offset > missing ? offset - missing : 0);
    const auto last = rowids_.begin() + static_cast<std::ptrdiff_t>(std::min(offset, rowids_.size() - 1) + 1);
    const auto it = std::lower_bound(first, last, rowid);
    if (it == last || *it != rowid) return std::nullopt;
    return static_cast<std::size_t>(it - rowids_.begin());
  }

  // Puts the vector of `rowid` in memory, replacing the one held for it.
  void place(std::int64_t rowid, const float* v) {
    const auto d = static_cast<std::size_t>(dimensions_);
    if (auto at = position(rowid)) {
      if (compressed_) {
        scales_[*at] = quantize(v, d, int8_.data() + *at * d);
      } else {
        std::copy(v, v + d, floats_.begin() + static_cast<std::ptrdiff_t>(*at * d));
      }
      return;
    }
    if (rowids_.empty() || rowid > rowids_.back()) {
      appendVector(rowid, v);
      return;
    }
    // SQLite hands out growing rowids; an earlier one comes back only after the last row went.
    const auto at = static_cast<std::size_t>(std::lower_bound(rowids_.begin(), rowids_.end(), rowid) - rowids_.begin());
    rowids_.insert(rowids_.begin() + static_cast<std::ptrdiff_t>(at), rowid);
    if (compressed_) {
      std::vector<std::int8_t> q(d);
      const float scale = quantize(v, d, q.data());
      int8_.insert(int8_.begin() + static_cast<std::ptrdiff_t>(at * d), q.begin(), q.end());
      scales_.insert(scales_.begin() + static_cast<std::ptrdiff_t>(at), scale);
    } else {
      floats_.insert(floats_.begin() + static_cast<std::ptrdiff_t>(at * d), v, v + d);
    }
  }

  template <class Gone>
  void compact(Gone gone) {
    const auto d = static_cast<std::size_t>(dimensions_);
    std::size_t out = 0;
    for (std::size_t i = 0; i < rowids_.size(); ++i) {
      if (gone(rowids_[i])) continue;
      if (out != i) {
        rowids_[out] = rowids_[i];
        if (compressed_) {
          std::memmove(int8_.data() + out * d, int8_.data() + i * d, d);
          scales_[out] = scales_[i];
        } else {
          std::memmove(floats_.data() + out * d, floats_.data() + i * d, d * sizeof(float));
        }
      }
      ++out;
    }
    rowids_.resize(out);
    if (compressed_) {
      int8_.resize(out * d);
      scales_.resize(out);
    } else {
      floats_.resize(out * d);
    }
  }

  // Moves between the strategies when the count crossed the threshold.
  void rebalance() {
    const bool want = wantsCompressed(rowids_.size());
    if (want == compressed_) return;
    const auto d = static_cast<std::size_t>(dimensions_);
    if (want) {
      int8_.resize(rowids_.size() * d);
      scales_.resize(rowids_.size());
      for (std::size_t i = 0; i < rowids_.size(); ++i) scales_[i] = quantize(floats_.data() + i * d, d, int8_.data() + i * d);
      std::vector<float>().swap(floats_);
      compressed_ = true;
    } else {
      decltype(int8_)().swap(int8_);
      std::vector<float>().swap(scales_);
      rowids_.clear();
      compressed_ = false;
      loadVectors();
    }
  }

  float keywordScore(double bm25) const {
    const double b = std::max(-bm25, 0.0);
    return static_cast<float>(b / (b + configuration_.keywordNormalization));
  }

  static std::string matchExpression(const std::vector<std::string>& words) {
    std::string expression;
    for (const auto& w : words) {
      if (w.empty()) continue;
      if (!expression.empty()) expression += " OR ";
      expression += sqlite::quoteFtsToken(w);
    }
    return expression;
  }

  static std::vector<float> unit(const std::vector<float>& v) {
    double norm = 0;
    for (float x : v) {
      if (!std::isfinite(x)) return {};
      norm += static_cast<double>(x) * x;
    }
    if (!(norm > 0)) return {};
    std::vector<float> out(v);
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& x : out) x *= scale;
    return out;
  }

  // Both unit vectors: the cosine is their dot product, at least 0; none for a NaN.
  float cosine(const float* a, const float* b) const {
    const float c = dot(a, b, static_cast<std::size_t>(dimensions_));
    return std::isnan(c) ? 0.0f : std::max(c, 0.0f);
  }

  // Runs `work(begin, end)` over the rows on the search threads.
  template <class Work>
  void parallel(std::size_t rows, Work work) {
    const auto threads = static_cast<std::size_t>(std::max(configuration_.searchThreads, 1));
    const std::size_t parts = std::min(threads, std::max<std::size_t>(1, rows / 4096));
    if (parts <= 1) {
      work(0, 0, rows);
      return;
    }
    std::latch done(static_cast<std::ptrdiff_t>(parts));
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t begin = rows * p / parts, end = rows * (p + 1) / parts;
      asio::post(pool_, [&, p, begin, end] {
        work(p, begin, end);
        done.count_down();
      });
    }
    done.wait();
  }

  std::vector<Scored> scanFloats(const std::vector<float>& q, std::size_t best) {
    const auto d = static_cast<std::size_t>(dimensions_);
    std::vector<std::vector<Scored>> parts(static_cast<std::size_t>(std::max(configuration_.searchThreads, 1)));
    parallel(rowids_.size(), [&](std::size_t p, std::size_t begin, std::size_t end) {
      auto& mine = parts[p];
      mine.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        const float c = dot(q.data(), floats_.data() + i * d, d);
        if (std::isnan(c)) continue;
        mine.push_back({std::max(c, 0.0f), rowids_[i]});
      }
      keepBest(mine, best);
    });
    std::vector<Scored> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    keepBest(all, best);
    return all;
  }

  std::vector<Scored> scanCompressed(const std::vector<std::int8_t>& q8, float qScale, std::size_t best) {
    static const Scan scan = chooseScan();
    const CompressedRows rows{int8_.data(), scales_.data(), rowids_.data(), static_cast<std::size_t>(dimensions_)};
    std::vector<std::vector<Scored>> parts(static_cast<std::size_t>(std::max(configuration_.searchThreads, 1)));
    parallel(rowids_.size(), [&](std::size_t p, std::size_t begin, std::size_t end) {
      BestRows mine(best);
      scan(rows, q8.data(), qScale, begin, end, mine);
      parts[p] = mine.take();
    });
    std::vector<Scored> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    keepBest(all, best);
    return all;
  }

  // A row of a search on int8 copies: its exact cosine lies in [low, high] until it is read back.
  struct Candidate {
    std::int64_t rowid = 0;
    float low = 0, high = 0;
    float keyword = 0;
    bool preselected = false;  // among the best estimates: its exact cosine may make it a vector candidate
    bool keywordTop = false;   // among the best keyword scores: a candidate whatever its cosine
    bool read = false;
    bool found = true;   // once read: the file holds the row
    bool vector = true;  // once read: with a vector of the store's length
    std::string id, text;
  };

  // The int8 copies choose the preselected rows and the exact vectors rank them, as if every
  // preselected and keyword row were read back; but each estimate lies within a known distance of
  // its exact cosine, so only the rows whose exact cosine could still change the answer are read
  // (vector, id and text at once), in rounds until none is left.
  std::vector<VectorSearchHit> searchCompressed(const std::vector<float>& q, KeywordPass& keywordPass, std::size_t want,
                                                int limit, float minimum) {
    const auto d = static_cast<std::size_t>(dimensions_);
    std::vector<std::int8_t> q8(d);
    const float qScale = quantize(q.data(), d, q8.data());
    const std::size_t preselect = std::min(want * static_cast<std::size_t>(std::max(configuration_.preselectFactor, 1)), rowids_.size());
    const auto preselected = scanCompressed(q8, qScale, preselect);
    std::unordered_map<std::int64_t, float> keyword;
    std::vector<std::int64_t> keywordTop;
    finishKeywordPass(keywordPass, keyword, keywordTop);

    const EstimateBound bound(q8, qScale);
    std::vector<Candidate> rows;
    std::unordered_map<std::int64_t, std::size_t> index;
    auto candidate = [&](std::int64_t rowid) -> Candidate& {
      auto [it, added] = index.try_emplace(rowid, rows.size());
      if (added) {
        rows.emplace_back();
        rows.back().rowid = rowid;
      }
      return rows[it->second];
    };
    auto bounded = [&](Candidate& c, float estimated, float rowScale) {
      const float e = bound(rowScale);
      c.low = std::max(estimated - e, 0.0f);
      c.high = std::max(estimated + e, 0.0f);
    };
    for (const auto& s : preselected) {
      auto& c = candidate(s.rowid);
      c.preselected = true;
      bounded(c, s.score, scales_[*position(s.rowid)]);
    }
    for (auto rowid : keywordTop) {
      auto& c = candidate(rowid);
      if (c.preselected) {
        c.keywordTop = true;
        continue;
      }
      c.keywordTop = true;
      if (const auto at = position(rowid)) {
        bounded(c, estimate(dot8(q8.data(), int8_.data() + *at * d, d), qScale, scales_[*at]), scales_[*at]);
      } else {
        c.high = 1 + bound.rounding;
      }
    }
    for (auto& c : rows) {
      const auto it = keyword.find(c.rowid);
      c.keyword = it != keyword.end() ? it->second : keywordPass.scoreOf(c.rowid).value_or(0.0f);
    }

    const float w = configuration_.vectorWeight;
    auto lowest = [&](const Candidate& c) { return w * c.low + (1 - w) * c.keyword; };
    auto highest = [&](const Candidate& c) { return w * c.high + (1 - w) * c.keyword; };
    auto pooled = [](const Candidate& c) { return c.preselected && c.found && c.vector; };
    // Whether a row that has been read is among the best `want` of the pool by exact cosine; when
    // that depends on rows not yet read, those rows are added to `unsettled`.
    enum class Place { in, out, open };
    auto placeOf = [&](const Candidate& c, std::vector<std::int64_t>* unsettled) {
      std::size_t surely = 0, possibly = 0;
      for (const auto& j : rows) {
        if (&j == &c || !pooled(j)) continue;
        if (j.read ? better({j.low, j.rowid}, {c.low, c.rowid}) : j.low > c.low) {
          ++surely;
          ++possibly;
        } else if (!j.read && j.high >= c.low) {
          ++possibly;
          if (unsettled) unsettled->push_back(j.rowid);
        }
      }
      return possibly < want ? Place::in : surely >= want ? Place::out : Place::open;
    };

    float threshold = minimum;
    for (;;) {
      std::vector<float> lows, highs;
      for (const auto& c : rows)
        if (pooled(c)) {
          lows.push_back(c.low);
          highs.push_back(c.high);
        }
      std::sort(lows.begin(), lows.end());
      std::sort(highs.begin(), highs.end());
      // Rows of the pool that could rank above c, c itself excluded; rows that surely do.
      auto mayBeatCount = [&](const Candidate& c) {
        return static_cast<std::size_t>(highs.end() - std::lower_bound(highs.begin(), highs.end(), c.low)) - 1;
      };
      auto beatCount = [&](const Candidate& c) {
        return static_cast<std::size_t>(lows.end() - std::upper_bound(lows.begin(), lows.end(), c.high));
      };

      // The answer's last place scores at least the limit-th best lower bound of the rows sure to
      // be candidates: a row whose best possible score is below it cannot be in the answer.
      std::vector<float> sure;
      for (const auto& c : rows)
        if (c.found && (c.keywordTop || (pooled(c) && mayBeatCount(c) < want))) sure.push_back(lowest(c));
      threshold = minimum;
      if (sure.size() >= static_cast<std::size_t>(limit)) {
        std::nth_element(sure.begin(), sure.begin() + (limit - 1), sure.end(), std::greater<>());
        threshold = std::max(threshold, sure[static_cast<std::size_t>(limit - 1)]);
      }

      std::vector<std::int64_t> wanted;
      for (const auto& c : rows) {
        if (!c.found || highest(c) < threshold) continue;
        if (!c.read) {
          if (c.keywordTop || (pooled(c) && beatCount(c) < want)) wanted.push_back(c.rowid);
        } else if (pooled(c) && !c.keywordTop) {
          placeOf(c, &wanted);
        }
      }
      if (wanted.empty()) break;
      std::sort(wanted.begin(), wanted.end());
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
      for (auto& row : readBack(wanted, q)) {
        auto& c = rows[index.at(row.rowid)];
        c.read = true;
        c.found = row.found;
        c.vector = row.cosine.has_value();
        c.low = c.high = row.cosine.value_or(0.0f);
        c.id = std::move(row.id);
        c.text = std::move(row.text);
      }
    }

    std::vector<VectorSearchHit> hits;
    for (auto& c : rows) {
      if (!c.read || !c.found || highest(c) < threshold) continue;
      if (!c.keywordTop && !(pooled(c) && placeOf(c, nullptr) == Place::in)) continue;
      const float score = lowest(c);
      if (!(score >= minimum)) continue;
      hits.push_back({std::move(c.id), std::move(c.text), score});
    }
    return rank(std::move(hits), limit);
  }

  // How far an estimate may lie from the exact cosine it stands for. With q = sq b + g and
  // v = sv a + e, the copies rounded to the nearest step (|gi| <= sq/2, |ei| <= sv/2) and v a unit
  // vector: q.v - sq sv (b.a) = sq sum(bi ei) + sv sum(ai gi) + sum(gi ei), at most
  // sv/2 |sq b|1 + sq/2 (sqrt(n) + n sv/2) + n sq sv/4; plus the float rounding of both sums.
  struct EstimateBound {
    EstimateBound(const std::vector<std::int8_t>& q8, float qScale) {
      const double n = static_cast<double>(q8.size()), half = 0.5001;
      double l1 = 0;
      for (auto x : q8) l1 += std::abs(static_cast<double>(x));
      l1 *= qScale;
      perRowScale = half * l1 + 2 * n * qScale * half * half;
      fixed = qScale * half * std::sqrt(n) * 1.0001;
      rounding = static_cast<float>(n * std::ldexp(1.0, -23) + 1e-6);
    }
    float operator()(float rowScale) const { return static_cast<float>(perRowScale * rowScale + fixed) + rounding; }
    double perRowScale = 0, fixed = 0;
    float rounding = 0;
  };

  struct ReadRow {
    std::int64_t rowid = 0;
    bool found = false;
    std::optional<float> cosine;  // none: the file's vector has another length
    std::string id, text;
  };

  // The rows' exact cosines, ids and texts, read back from the file in batches spread over the
  // readers. Every row asked for comes back, `found` false for one the file does not hold.
  std::vector<ReadRow> readBack(const std::vector<std::int64_t>& rows, const std::vector<float>& q) {
    const std::size_t lanes = std::min(readers_.size(), rows.size());
    if (lanes == 0) return {};
    const std::size_t batch =
        std::clamp<std::size_t>((rows.size() + lanes - 1) / lanes, 1, static_cast<std::size_t>(std::max(configuration_.readBatch, 1)));
    std::vector<std::vector<std::int64_t>> batches;
    for (std::size_t i = 0; i < rows.size(); i += batch)
      batches.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(i),
                           rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + batch)));
    std::vector<std::vector<ReadRow>> found(batches.size());
    std::vector<std::exception_ptr> errors(batches.size());
    std::latch done(static_cast<std::ptrdiff_t>(lanes));
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      asio::post(pool_, [&, lane] {
        auto& reader = *readers_[lane];
        std::lock_guard readerLock(reader.mutex);
        for (std::size_t b = lane; b < batches.size(); b += lanes) {
          try {
            auto stmt = reader.connection.prepare("SELECT rowid, vector, id, text FROM documents WHERE rowid IN (" +
                                                  placeholders(batches[b].size()) + ")");
            for (std::size_t i = 0; i < batches[b].size(); ++i) stmt.bind(static_cast<int>(i + 1), batches[b][i]);
            while (stmt.step()) {
              ReadRow row;
              row.rowid = stmt.columnInt64(0);
              row.found = true;
              row.id = stmt.columnText(2);
              row.text = stmt.columnText(3);
              const auto v = decodeFloats(stmt.columnBlob(1));
              if (v.size() == q.size()) row.cosine = cosine(q.data(), v.data());
              found[b].push_back(std::move(row));
            }
          } catch (...) {
            errors[b] = std::current_exception();
          }
        }
        done.count_down();
      });
    }
    done.wait();
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
    std::vector<ReadRow> out;
    std::unordered_set<std::int64_t> seen;
    for (auto& part : found)
      for (auto& row : part) {
        seen.insert(row.rowid);
        out.push_back(std::move(row));
      }
    for (auto rowid : rows)
      if (!seen.count(rowid)) {
        out.emplace_back();
        out.back().rowid = rowid;
      }
    return out;
  }

  // Best first, ties by id, at most `limit`.
  static std::vector<VectorSearchHit> rank(std::vector<VectorSearchHit> hits, int limit) {
    std::sort(hits.begin(), hits.end(), [](const VectorSearchHit& a, const VectorSearchHit& b) {
      return a.score != b.score ? a.score > b.score : a.id < b.id;
    });
    if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
    return hits;
  }

  // The keyword score of every row the words match. FTS5 scores every match to rank them anyway, so
  // one pass reads them all, in rowid ranges split over the readers; BM25's statistics are the whole
  // table's in every range, so the scores are those of one query.
  struct KeywordPass {
    KeywordPass(std::size_t lanes, std::size_t want)
        : want(want), matched(lanes), best(lanes), errors(lanes), done(static_cast<std::ptrdiff_t>(lanes)) {}
    const std::size_t want;
    std::vector<std::vector<Scored>> matched;  // per lane, ascending rowid
    std::vector<std::vector<Scored>> best;     // per lane, its best
    std::vector<std::exception_ptr> errors;
    std::latch done;
    bool finished = false;

    std::optional<float> scoreOf(std::int64_t rowid) const {
      for (const auto& lane : matched) {
        if (lane.empty() || rowid < lane.front().rowid || rowid > lane.back().rowid) continue;
        auto it = std::lower_bound(lane.begin(), lane.end(), rowid,
                                   [](const Scored& s, std::int64_t r) { return s.rowid < r; });
        if (it != lane.end() && it->rowid == rowid) return it->score;
      }
      return std::nullopt;
    }
  };

  void startKeywordPass(KeywordPass& pass, const std::string& match) {
    const std::size_t lanes = pass.matched.size();
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      // Lane boundaries at equal shares of the rows in memory; the outer lanes reach past the ends.
      const std::int64_t first = lane == 0 ? std::numeric_limits<std::int64_t>::min() : rowids_[rowids_.size() * lane / lanes];
      const std::int64_t last =
          lane + 1 == lanes ? std::numeric_limits<std::int64_t>::max() : rowids_[rowids_.size() * (lane + 1) / lanes] - 1;
      asio::post(pool_, [this, &pass, &match, lane, first, last] {
        try {
          auto& reader = *readers_[lane];
          std::lock_guard readerLock(reader.mutex);
          auto stmt = reader.connection.prepare(
              "SELECT rowid, bm25(documents_fts) FROM documents_fts WHERE documents_fts MATCH ? AND rowid >= ? AND "
              "rowid <= ? ORDER BY rowid");
          stmt.bind(1, match).bind(2, first).bind(3, last);
          auto& mine = pass.matched[lane];
          while (stmt.step()) mine.push_back({keywordScore(stmt.columnDouble(1)), stmt.columnInt64(0)});
          pass.best[lane] = mine;
          keepBest(pass.best[lane], pass.want);
        } catch (...) {
          pass.errors[lane] = std::current_exception();
        }
        pass.done.count_down();
      });
    }
  }

  // Waits for the pass and gives its best rows, best first, with their scores.
  void finishKeywordPass(KeywordPass& pass, std::unordered_map<std::int64_t, float>& keyword, std::vector<std::int64_t>& top) {
    if (pass.finished) return;
    pass.finished = true;
    pass.done.wait();
    for (auto& e : pass.errors)
      if (e) std::rethrow_exception(e);
    std::vector<Scored> all;
    for (auto& lane : pass.best) all.insert(all.end(), lane.begin(), lane.end());
    keepBest(all, pass.want);
    for (const auto& s : all) {
      keyword[s.rowid] = s.score;
      top.push_back(s.rowid);
    }
  }

  template <class Fn>
  void forChunks(const std::vector<std::int64_t>& rows, Fn fn) {
    const auto batch = static_cast<std::size_t>(std::max(configuration_.readBatch, 1));
    for (std::size_t i = 0; i < rows.size(); i += batch) {
      std::vector<std::int64_t> chunk(rows.begin() + static_cast<std::ptrdiff_t>(i),
                                      rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + batch)));
      fn(chunk);
    }
  }

  const std::filesystem::path file_;
  const VectorStoreConfiguration configuration_;
  std::mutex mutex_;
  Connection db_ = Connection::openInMemory();  // REQUIRES: mutex_ (and below)
  std::string label_;
  int dimensions_ = 0;
  bool compressed_ = false;
  std::vector<std::int64_t> rowids_;  // ascending
  std::vector<float> floats_;         // rowids_.size() × dimensions_, when not compressed
  std::vector<std::int8_t, HugePageAllocator<std::int8_t>> int8_;  // the same, when compressed
  std::vector<float> scales_;         // one per row, when compressed
  std::vector<std::unique_ptr<Reader>> readers_;
  asio::thread_pool pool_;
};

}  // namespace

std::unique_ptr<VectorStore> openVectorStore(const std::filesystem::path& folder, const std::string& label,
                                             const VectorStoreConfiguration& configuration) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      fail(VectorStoreErrorCode::cannotOpen, "The vector store's folder could not be made.");
  }
  ::chmod(folder.c_str(), 0700);
  try {
    return std::make_unique<SqliteVectorStore>(folder / (configuration.name + ".sqlite"), label, configuration);
  } catch (const VectorStoreError& e) {
    fail(VectorStoreErrorCode::cannotOpen, e.what());
  } catch (const std::exception& e) {
    fail(VectorStoreErrorCode::cannotOpen, std::string("The vector store could not be opened: ") + e.what());
  }
}

}  // namespace murmory::platform
