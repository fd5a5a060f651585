#pragma once
// A local vector store with hybrid search: the stand-in for the platform's vector index. It keeps
// documents (an id, a text, a vector and the label of the model that made the vector) and finds the
// ones closest to a question by the vector's cosine and the keywords' BM25 together.
//
// Scores: the keyword score of a document is b / (b + 10), b the BM25 of the question's words
// (their quoted OR); its vector score is the cosine with the question's vector, at least 0. Each
// score's best 4 × k documents are candidates, scored 0.5 × vector + 0.5 × keyword (both computed
// for every candidate); those below the minimum score are dropped, ties go by id, k are kept.
//
// Memory: up to 10,000 documents, their vectors are searched as 32-bit floats in memory; above
// that, int8 copies in memory pick 4 candidates per one wanted and the exact vectors are read back,
// 100 at a time, 4 reads at once.
//
// Thread safety: every method may be called from any thread; calls are serialized, a search runs
// on threads of the store's own. Every call blocks: callers on an event loop offload them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace murmory::platform {

enum class VectorStoreErrorCode {
  cannotOpen,       // the folder or the file cannot be made, opened or read as a store
  invalidArgument,  // a vector of the wrong length or with a non-finite component, an empty id
  storageFailed,    // a read or write of the file failed
};

class VectorStoreError : public TypedError<VectorStoreErrorCode> {
 public:
  using TypedError::TypedError;
};

struct VectorStoreConfiguration {
  std::string name = "transcripts";  // the file is <name>.sqlite in the store's folder
  int defaultResults = 5;
  float minimumScore = 0.1f;
  float vectorWeight = 0.5f;           // the keyword score weighs 1 - this
  double keywordNormalization = 10.0;  // b / (b + this)
  int candidateFactor = 4;             // each score's best candidateFactor × k are candidates
  std::size_t inMemoryThreshold = 10000;
  int preselectFactor = 4;  // int8 candidates per wanted vector result
  int readBatch = 100;      // exact vectors read back per query
  int concurrentReads = 4;
  int searchThreads = 4;
  // Tests: hold the store to one memory strategy whatever its size.
  std::optional<bool> compressedVectors;

  static const VectorStoreConfiguration standard;
};

struct VectorDocument {
  std::string id;
  std::string text;
  std::vector<float> vector;
};

struct VectorSearchQuery {
  std::vector<std::string> keywords;  // the question's words; none: vector score only
  std::vector<float> vector;          // the question's; empty: keyword score only
  int limit = 0;                      // 0: the configuration's default
  std::optional<float> minimumScore;  // none: the configuration's
};

struct VectorSearchHit {
  std::string id;
  std::string text;
  float score = 0;
  bool operator==(const VectorSearchHit&) const = default;
};

class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // The label every stored vector carries, and their length; empty and 0 for a new store.
  virtual std::string label() = 0;
  virtual int dimensions() = 0;
  virtual std::size_t documentCount() = 0;
  // Every stored document's id.
  virtual std::vector<std::string> documentIds() = 0;
  // Adds the documents in one transaction, a document of a stored id replacing it. The vectors are
  // normalised to unit length; each must have the store's length (the first documents of an empty
  // store set it) and only finite components, else nothing is added (invalidArgument).
  virtual void addDocuments(const std::vector<VectorDocument>& documents) = 0;
  // Ids not stored are ignored.
  virtual void deleteDocuments(const std::vector<std::string>& ids) = 0;
  // Empties the store and names the label its later vectors carry.
  virtual void reset(const std::string& label) = 0;
  // The best documents, best first (see the scores above).
  virtual std::vector<VectorSearchHit> search(const VectorSearchQuery& query) = 0;
  // Whether the vectors are searched from int8 copies (more than the threshold, or as configured).
  virtual bool usesCompressedVectors() = 0;
};

// Opens (creating) the store in `folder` (made 0700 when missing; the file is 0600, in WAL mode).
// A store whose label is not `label` is emptied and takes it: vectors of another model are never
// compared with this one's. Throws VectorStoreError::cannotOpen.
std::unique_ptr<VectorStore> openVectorStore(const std::filesystem::path& folder, const std::string& label,
                                             const VectorStoreConfiguration& configuration = VectorStoreConfiguration::standard);

}  // namespace murmory::platform
