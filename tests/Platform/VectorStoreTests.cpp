#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Platform/Sqlite.h"
#include "Platform/VectorStore.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"

namespace murmory::platform {
namespace {

using murmory::testing::TempFolder;

std::string id(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

VectorDocument doc(int n, std::string text, std::vector<float> vector) { return {id(n), std::move(text), std::move(vector)}; }

// The same hits in the same order, their scores equal but for float rounding.
void expectSameHits(const std::vector<VectorSearchHit>& a, const std::vector<VectorSearchHit>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id) << i;
    EXPECT_EQ(a[i].text, b[i].text) << i;
    EXPECT_NEAR(a[i].score, b[i].score, 1e-6) << i;
  }
}

class VectorStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<VectorStore> open(const std::string& label = "model:3", VectorStoreConfiguration c = VectorStoreConfiguration::standard) {
    return openVectorStore(folder_ / "VectorDB", label, c);
  }
  TempFolder folder_;
};

// The scores worked out by hand. Four documents of two words each; "budget" is in one of them, so
// FTS5's BM25 (k1 1.2, b 0.75) is idf × tf (k1 + 1) / (tf + k1 (1 - b + b dl / avgdl)) with
// idf = ln((4 - 1 + 0.5) / (1 + 0.5)) and dl = avgdl, tf = 1: exactly idf.
TEST_F(VectorStoreTest, HybridScoresAreHalfCosineHalfNormalisedBm25) {
  auto store = open();
  store->addDocuments({doc(1, "budget review", {1, 0, 0}), doc(2, "team lunch", {0.6f, 0.8f, 0}),
                       doc(3, "quarterly plan", {0, 0, 1}), doc(4, "weekly sync", {0, -1, 0})});
  const double idf = std::log(3.5 / 1.5);
  const float keyword = static_cast<float>(idf / (idf + 10));
  VectorSearchQuery query;
  query.keywords = {"budget"};
  query.vector = {1, 0, 0};
  query.limit = 4;
  query.minimumScore = 0.0f;
  const auto hits = store->search(query);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].id, id(1));
  EXPECT_EQ(hits[0].text, "budget review");
  EXPECT_NEAR(hits[0].score, 0.5f * 1 + 0.5f * keyword, 1e-6);
  EXPECT_EQ(hits[1].id, id(2));
  EXPECT_NEAR(hits[1].score, 0.5f * 0.6f, 1e-6);
  // Orthogonal and opposite vectors both score 0 (a cosine is at least 0): ties go by id.
  EXPECT_EQ(hits[2].id, id(3));
  EXPECT_EQ(hits[3].id, id(4));
  EXPECT_EQ(hits[3].score, 0.0f);
  // The default minimum of 0.1 drops them; a keyword alone scores only its half.
  query.minimumScore.reset();
  EXPECT_EQ(store->search(query).size(), 2u);
  query.vector.clear();
  const auto keywordOnly = store->search(query);
  EXPECT_TRUE(keywordOnly.empty()) << "0.5 × " << keyword << " is below 0.1";
  query.minimumScore = 0.0f;
  ASSERT_FALSE(store->search(query).empty());
  EXPECT_NEAR(store->search(query)[0].score, 0.5f * keyword, 1e-6);
}

TEST_F(VectorStoreTest, RefusesVectorsItCannotCompareAndStoresNothingOfTheBatch) {
  auto store = open();
  store->addDocuments({doc(1, "one", {1, 0, 0})});
  const std::vector<std::vector<VectorDocument>> bad = {
      {doc(2, "two", {1, 0, 0}), doc(3, "nan", {std::nanf(""), 0, 0})},
      {doc(4, "short", {1, 0})},
      {doc(5, "zero", {0, 0, 0})},
      {{"", "no id", {1, 0, 0}}},
  };
  for (const auto& batch : bad) {
    try {
      store->addDocuments(batch);
      ADD_FAILURE() << batch.back().text;
    } catch (const VectorStoreError& e) {
      EXPECT_EQ(e.code(), VectorStoreErrorCode::invalidArgument);
    }
  }
  EXPECT_EQ(store->documentIds(), std::vector<std::string>{id(1)});
  // A NaN question vector is no vector: keyword scores only, never a NaN score.
  VectorSearchQuery query;
  query.vector = {std::nanf(""), 0, 0};
  query.keywords = {"one"};
  query.minimumScore = 0.0f;
  for (const auto& hit : store->search(query)) EXPECT_FALSE(std::isnan(hit.score));
}

TEST_F(VectorStoreTest, ReplacesDeletesResetsAndForgetsAnotherModelsVectors) {
  {
    auto store = open();
    store->addDocuments({doc(1, "budget review", {1, 0, 0}), doc(2, "team lunch", {0, 1, 0})});
    store->addDocuments({doc(1, "hiring plan", {0, 0, 1})});
    EXPECT_EQ(store->documentCount(), 2u);
    VectorSearchQuery query;
    query.keywords = {"budget"};
    query.minimumScore = 0.0f;
    EXPECT_TRUE(store->search(query).empty());
    query.keywords = {"hiring"};
    query.vector = {0, 0, 1};
    ASSERT_FALSE(store->search(query).empty());
    EXPECT_EQ(store->search(query)[0].text, "hiring plan");
    store->deleteDocuments({id(2), id(99)});
    EXPECT_EQ(store->documentIds(), std::vector<std::string>{id(1)});
    EXPECT_EQ(store->label(), "model:3");
    EXPECT_EQ(store->dimensions(), 3);
  }
  {
    // The same model again: what was stored is there.
    auto store = open();
    EXPECT_EQ(store->documentCount(), 1u);
    store->reset("model:3");
    EXPECT_EQ(store->documentCount(), 0u);
    EXPECT_EQ(store->dimensions(), 0);
    store->addDocuments({doc(7, "vendor call", {0, 1, 0, 0})});
  }
  {
    auto store = open("other-model:4");
    EXPECT_EQ(store->documentCount(), 0u);
    EXPECT_EQ(store->label(), "other-model:4");
  }
  struct stat folder {}, file {};
  ASSERT_EQ(::stat((folder_ / "VectorDB").c_str(), &folder), 0);
  ASSERT_EQ(::stat((folder_ / "VectorDB" / "transcripts.sqlite").c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

// Above 10,000 documents the int8 copies only pick the candidates; their exact vectors decide.
// 20,000 documents of 64 components; and 10,003 of 45, so that the int8 scan also ends on rows and
// components that do not fill its wide steps.
TEST_F(VectorStoreTest, BothMemoryStrategiesGiveTheSameResultsOn20000Documents) {
  for (const auto& [count, dimensions] : {std::pair{20000, 64}, std::pair{10003, 45}}) {
    SCOPED_TRACE(count);
    std::mt19937 random(11);
    std::normal_distribution<float> normal;
    const char* words[] = {"budget", "hiring", "roadmap", "vendor", "launch", "pricing", "review", "design"};
    std::vector<VectorDocument> documents;
    for (int i = 0; i < count; ++i) {
      std::vector<float> v(static_cast<std::size_t>(dimensions));
      for (auto& x : v) x = normal(random);
      std::string text = std::string(words[random() % 8]) + " " + words[random() % 8] + " note " + std::to_string(i);
      documents.push_back(doc(i, text, v));
    }
    const std::string label = "model:" + std::to_string(dimensions);
    {
      auto store = open(label);
      for (std::size_t i = 0; i < documents.size(); i += 1000)
        store->addDocuments({documents.begin() + static_cast<std::ptrdiff_t>(i),
                             documents.begin() + static_cast<std::ptrdiff_t>(std::min(documents.size(), i + 1000))});
      EXPECT_TRUE(store->usesCompressedVectors());
    }
    auto floats = VectorStoreConfiguration::standard;
    floats.compressedVectors = false;
    auto exact = open(label, floats);
    auto compressed = open(label);
    EXPECT_FALSE(exact->usesCompressedVectors());
    EXPECT_TRUE(compressed->usesCompressedVectors());
    for (int q = 0; q < 20; ++q) {
      VectorSearchQuery query;
      query.vector.resize(static_cast<std::size_t>(dimensions));
      for (auto& x : query.vector) x = normal(random);
      if (q % 2) query.keywords = {words[q % 8]};
      query.limit = 10;
      query.minimumScore = 0.0f;
      SCOPED_TRACE(q);
      expectSameHits(exact->search(query), compressed->search(query));
    }
  }
}

// The int8 estimates of near-duplicates cannot tell them apart: only their exact vectors, read back
// from the file, can rank them, and a store held to int8 copies must give what the floats give.
// Each case: rows close to the question, near-duplicates a little further (all of them among the
// rows the estimates preselect, so that both strategies see the same rows), how many duplicates
// carry the question's word, and rows far from the question that carry it too.
TEST_F(VectorStoreTest, NearDuplicatesAreRankedByTheirExactVectors) {
  struct Case {
    const char* name;
    int close;
    int duplicates;
    int duplicatesWithWord;
    int distantWithWord;
    int limit;
  };
  const Case cases[] = {
      {"vector only", 0, 100, 0, 0, 10},
      {"the word in half of them", 0, 100, 50, 0, 10},
      {"the word far away", 0, 60, 0, 30, 5},
      {"the word in both", 0, 100, 20, 40, 20},
      // The close rows fill the answer's last place, so the duplicates without the word need no
      // reading for their own sake; but whether a duplicate with the word is a vector candidate
      // depends on them.
      {"the word at the edge of the vector candidates", 8, 60, 30, 40, 5},
  };
  constexpr int dimensions = 64, others = 3000;
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(static_cast<unsigned>(next + 17));
    std::normal_distribution<float> normal;
    auto randomVector = [&] {
      std::vector<float> v(dimensions);
      for (auto& x : v) x = normal(random);
      return v;
    };
    auto near = [&](const std::vector<float>& v, float spread) {
      auto out = v;
      for (auto& x : out) x += spread * normal(random);
      return out;
    };
    const auto question = randomVector();
    const auto duplicated = near(question, c.close ? 0.75f : 0.3f);
    std::vector<VectorDocument> documents;
    for (int i = 0; i < c.close; ++i) documents.push_back(doc(next++, "close note", near(question, 0.3f)));
    for (int i = 0; i < c.duplicates; ++i) {
      // Longer than the distant rows' texts: the word scores less here.
      std::string text = i < c.duplicatesWithWord ? "budget note" : "plain note";
      for (int w = 0; w < i % 6; ++w) text += " note";
      documents.push_back(doc(next++, text, near(duplicated, 0.004f)));  // well under one int8 step
    }
    for (int i = 0; i < others; ++i)
      documents.push_back(doc(next++, i < c.distantWithWord ? "budget" : "other aside", randomVector()));
    const std::string label = "model:" + std::to_string(next);
    auto floats = VectorStoreConfiguration::standard;
    floats.compressedVectors = false;
    auto compressed = VectorStoreConfiguration::standard;
    compressed.compressedVectors = true;
    open(label, floats)->addDocuments(documents);
    auto exact = open(label, floats);
    auto copies = open(label, compressed);
    ASSERT_TRUE(copies->usesCompressedVectors());
    for (int q = 0; q < 10; ++q) {
      VectorSearchQuery query;
      query.vector = near(c.close ? question : duplicated, c.close ? 0.05f : 0.3f);
      query.keywords = {"budget"};
      query.limit = c.limit;
      query.minimumScore = 0.0f;
      SCOPED_TRACE(q);
      expectSameHits(exact->search(query), copies->search(query));
    }
  }
}

// An int8 estimate can lie below its exact cosine by nearly the whole of the bound the store allows
// for: here every component of the question and of the row sits just under half a step above its
// copy, so the two copies' rounding both lean the same way. The vector weight is set so that the
// row's exact score beats a keyword row's by a hair: a store that trusted its estimates more than
// the bound allows would answer with the keyword row.
TEST_F(VectorStoreTest, ARowWhoseEstimateLeansFarBelowItsCosineStillWins) {
  constexpr int dimensions = 64;
  std::vector<float> leaning(dimensions, 126.49f);
  leaning[0] = 127;
  std::vector<float> opposite(leaning);
  for (auto& x : opposite) x = -x;
  std::vector<VectorDocument> documents = {doc(1, "plain note", leaning), doc(2, "budget", opposite)};
  std::mt19937 random(3);
  std::normal_distribution<float> normal;
  for (int i = 3; i < 12; ++i) {
    std::vector<float> v(dimensions);
    for (auto& x : v) x = normal(random);
    documents.push_back(doc(i, "other note", v));
  }
  auto floats = VectorStoreConfiguration::standard;
  floats.compressedVectors = false;
  open("model:64", floats)->addDocuments(documents);
  float cosine = 0, keyword = 0;  // the leaning row's exact cosine, the keyword row's keyword score
  {
    auto store = open("model:64", floats);
    VectorSearchQuery query;
    query.vector = leaning;
    query.limit = 1;
    query.minimumScore = 0.0f;
    const auto byVector = store->search(query);
    ASSERT_EQ(byVector.size(), 1u);
    ASSERT_EQ(byVector[0].id, id(1));
    cosine = byVector[0].score / floats.vectorWeight;
    query.vector.clear();
    query.keywords = {"budget"};
    const auto byKeyword = store->search(query);
    ASSERT_EQ(byKeyword.size(), 1u);
    ASSERT_EQ(byKeyword[0].id, id(2));
    keyword = byKeyword[0].score / (1 - floats.vectorWeight);
  }
  // w × cosine exceeds (1 - w) × keyword by 1e-5.
  const float weight = (keyword + 1e-5f) / (cosine + keyword);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    auto configuration = VectorStoreConfiguration::standard;
    configuration.compressedVectors = compressed;
    configuration.vectorWeight = weight;
    auto store = open("model:64", configuration);
    VectorSearchQuery query;
    query.vector = leaning;
    query.keywords = {"budget"};
    query.limit = 1;
    query.minimumScore = 0.0f;
    const auto hits = store->search(query);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, id(1));
    EXPECT_NEAR(hits[0].score, weight * cosine, 1e-6);
  }
}

// A large store's keywords are read in parts: every match counts, those at the parts' edges too,
// and a document found by its vector alone still gets its keyword score.
TEST_F(VectorStoreTest, KeywordScoresReachEveryMatchOfALargeStore) {
  std::mt19937 random(5);
  std::normal_distribution<float> normal;
  const std::set<int> rare = {0, 4999, 5000, 9999, 10000, 14999, 15000, 19999};
  std::vector<VectorDocument> documents;
  for (int i = 0; i < 20000; ++i) {
    std::vector<float> v(8);
    for (auto& x : v) x = normal(random);
    std::string text = "note " + std::to_string(i) + (i % 2 ? " pricing" : " budget");
    if (rare.count(i)) text += " zebra";
    documents.push_back(doc(i, text, v));
  }
  auto store = open("model:8");
  for (std::size_t i = 0; i < documents.size(); i += 5000)
    store->addDocuments({documents.begin() + static_cast<std::ptrdiff_t>(i), documents.begin() + static_cast<std::ptrdiff_t>(i + 5000)});

  VectorSearchQuery zebra;
  zebra.keywords = {"zebra"};
  zebra.limit = 20;
  zebra.minimumScore = 0.0f;
  std::set<std::string> found, expected;
  for (const auto& hit : store->search(zebra)) found.insert(hit.id);
  for (int i : rare) expected.insert(id(i));
  EXPECT_EQ(found, expected);

  // The best keyword documents are the lowest ids among equals; 19,998 is far outside them.
  VectorSearchQuery budget;
  budget.keywords = {"budget"};
  budget.limit = 1;
  budget.minimumScore = 0.0f;
  const auto keywordOnly = store->search(budget);
  ASSERT_EQ(keywordOnly.size(), 1u);
  EXPECT_EQ(keywordOnly[0].id, id(2));
  budget.vector = documents[19998].vector;
  const auto both = store->search(budget);
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].id, id(19998));
  EXPECT_NEAR(both[0].score, 0.5f + keywordOnly[0].score, 1e-5);
}

// Each batch is one transaction: a writer killed in the middle of its work leaves whole batches,
// every one of them searchable.
TEST_F(VectorStoreTest, AWriterKilledMidBatchLeavesWholeBatches) {
  const auto path = folder_ / "VectorDB";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = openVectorStore(path, "model:3");
    for (int batch = 0;; ++batch) {
      std::vector<VectorDocument> documents;
      for (int i = 0; i < 32; ++i) documents.push_back(doc(batch * 32 + i, "budget item " + std::to_string(i), {1, 0.5f, 0}));
      store->addDocuments(documents);
    }
  }
  const auto file = path / "transcripts.sqlite";
  ASSERT_TRUE(murmory::testing::eventually([&] {
    try {
      auto db = sqlite::Connection::open(file);
      if (!db.tableExists("documents")) return false;
      auto stmt = db.prepare("SELECT COUNT(*) FROM documents");
      return stmt.step() && stmt.columnInt64(0) >= 320;
    } catch (...) {
      return false;
    }
  }));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto store = open();
  const auto count = store->documentCount();
  EXPECT_GE(count, 320u);
  EXPECT_EQ(count % 32, 0u);
  EXPECT_EQ(store->documentIds().size(), count);
  auto db = sqlite::Connection::open(file);
  EXPECT_NO_THROW(db.exec("INSERT INTO documents_fts(documents_fts) VALUES ('integrity-check')"));
  VectorSearchQuery query;
  query.keywords = {"budget"};
  query.vector = {1, 0.5f, 0};
  query.limit = 50;
  EXPECT_EQ(store->search(query).size(), 50u);
}

}  // namespace
}  // namespace murmory::platform
