#include "Database/Internal/StemmedPrefixTokenizer.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace murmory::db {

namespace {

using platform::sqlite::SqliteError;
using platform::sqlite::SqliteErrorCode;

[[noreturn]] void fail(platform::sqlite::Connection& db, int rc) {
  throw SqliteError(SqliteErrorCode::other, rc, sqlite3_errmsg(db.handle()));
}

fts5_api* fts5Of(platform::sqlite::Connection& db) {
  fts5_api* api = nullptr;
  auto stmt = db.prepare("SELECT fts5(?1)");
  sqlite3_bind_pointer(stmt.handle(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  stmt.step();
  if (api == nullptr || api->iVersion < 2) fail(db, SQLITE_ERROR);
  return api;
}

// What one registration keeps: the connection's FTS5 and the stemmer it had before.
struct Module {
  fts5_api* api = nullptr;
  void* porterContext = nullptr;
  fts5_tokenizer porter{};
};

struct Token {
  std::string text;
  int flags = 0;
  int start = 0;
  int end = 0;
};

int collect(void* context, int flags, const char* text, int size, int start, int end) {
  static_cast<std::vector<Token>*>(context)->push_back({std::string(text, static_cast<std::size_t>(size)), flags, start, end});
  return SQLITE_OK;
}

// One table's tokenizer: the stemmer and the tokenizer it stems the words of (its first argument,
// "unicode61" when none), made with the table's arguments.
class Instance {
 public:
  explicit Instance(const Module& module) : module_(module) {}
  ~Instance() {
    if (plain_ != nullptr) plainModule_.xDelete(plain_);
    if (stemming_ != nullptr) module_.porter.xDelete(stemming_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // SQLite's result code of making both tokenizers with the table's arguments.
  int open(const char** arguments, int count) {
    int rc = module_.porter.xCreate(module_.porterContext, arguments, count, &stemming_);
    if (rc != SQLITE_OK) return rc;
    const char* parent = count > 0 ? arguments[0] : "unicode61";
    void* parentContext = nullptr;
    rc = module_.api->xFindTokenizer(module_.api, parent, &parentContext, &plainModule_);
    if (rc != SQLITE_OK) return rc;
    return plainModule_.xCreate(parentContext, count > 0 ? arguments + 1 : nullptr, count > 0 ? count - 1 : 0, &plain_);
  }

  int tokenize(void* context, int flags, const char* text, int size,
               int (*token)(void*, int, const char*, int, int, int)) {
    if ((flags & FTS5_TOKENIZE_PREFIX) == 0) return module_.porter.xTokenize(stemming_, context, flags, text, size, token);
    // The stemmer keeps the words of the tokenizer it stems, one stem a word, so the two lists pair up.
    std::vector<Token> stems, words;
    int rc = module_.porter.xTokenize(stemming_, &stems, flags, text, size, collect);
    if (rc == SQLITE_OK) rc = plainModule_.xTokenize(plain_, &words, flags, text, size, collect);
    if (rc != SQLITE_OK) return rc;
    const bool paired = stems.size() == words.size();
    for (std::size_t i = 0; i < stems.size() && rc == SQLITE_OK; ++i) {
      const auto& stem = stems[i];
      rc = token(context, stem.flags, stem.text.data(), static_cast<int>(stem.text.size()), stem.start, stem.end);
      if (rc != SQLITE_OK || !paired || words[i].text == stem.text) continue;
      // A second form at the same place: FTS5 matches a query term by any of its forms.
      const auto& word = words[i];
      rc = token(context, FTS5_TOKEN_COLOCATED, word.text.data(), static_cast<int>(word.text.size()), word.start,
                 word.end);
    }
    return rc;
  }

 private:
  // Each table's tokenizer is made and used on the connection's own thread, so nothing is shared.
  const Module& module_;
  Fts5Tokenizer* stemming_ = nullptr;
  fts5_tokenizer plainModule_{};
  Fts5Tokenizer* plain_ = nullptr;
};

int create(void* context, const char** arguments, int count, Fts5Tokenizer** out) {
  try {
    auto instance = std::make_unique<Instance>(*static_cast<Module*>(context));
    const int rc = instance->open(arguments, count);
    if (rc != SQLITE_OK) return rc;
    *out = reinterpret_cast<Fts5Tokenizer*>(instance.release());
    return SQLITE_OK;
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

void destroy(Fts5Tokenizer* tokenizer) { delete reinterpret_cast<Instance*>(tokenizer); }

int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int size,
             int (*token)(void*, int, const char*, int, int, int)) {
  try {
    return reinterpret_cast<Instance*>(tokenizer)->tokenize(context, flags, text, size, token);
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

void forget(void* context) { delete static_cast<Module*>(context); }

}  // namespace

void registerStemmedPrefixTokenizer(platform::sqlite::Connection& db) {
  fts5_api* api = fts5Of(db);
  auto module = std::make_unique<Module>();
  module->api = api;
  int rc = api->xFindTokenizer(api, "porter", &module->porterContext, &module->porter);
  if (rc != SQLITE_OK) fail(db, rc);
  fts5_tokenizer ours{create, destroy, tokenize};
  // The newest tokenizer of a name is the one a table finds: SQLite's stemmer stays reachable
  // through the module kept here.
  rc = api->xCreateTokenizer(api, "porter", module.get(), &ours, forget);
  if (rc != SQLITE_OK) fail(db, rc);
  module.release();
}

std::vector<std::string> queryTerms(platform::sqlite::Connection& db, const std::vector<std::string>& tokenizer,
                                    std::string_view text, bool prefix) {
  fts5_api* api = fts5Of(db);
  const char* name = tokenizer.empty() ? "unicode61" : tokenizer.front().c_str();
  std::vector<const char*> arguments;
  for (std::size_t i = 1; i < tokenizer.size(); ++i) arguments.push_back(tokenizer[i].c_str());
  void* context = nullptr;
  fts5_tokenizer module{};
  int rc = api->xFindTokenizer(api, name, &context, &module);
  if (rc != SQLITE_OK) fail(db, rc);
  Fts5Tokenizer* instance = nullptr;
  rc = module.xCreate(context, arguments.data(), static_cast<int>(arguments.size()), &instance);
  if (rc != SQLITE_OK) fail(db, rc);
  std::vector<Token> tokens;
  rc = module.xTokenize(instance, &tokens, FTS5_TOKENIZE_QUERY | (prefix ? FTS5_TOKENIZE_PREFIX : 0), text.data(),
                        static_cast<int>(text.size()), collect);
  module.xDelete(instance);
  if (rc != SQLITE_OK) fail(db, rc);
  std::vector<std::string> terms;
  for (auto& token : tokens) terms.push_back(std::move(token.text));
  return terms;
}

}  // namespace murmory::db
