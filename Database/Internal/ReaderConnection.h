#pragma once
// A connection of the manager's readers with the statements prepared on it, kept across leases.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "Database/DatabaseCore.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

struct DatabaseCore::ReaderConnection {
  std::unique_ptr<Connection> owned;  // none for the reader that shares the manager's connection
  Connection* connection = nullptr;
  // When the statement in progress must end by (the progress handler stops it after), and when
  // the connection was last handed back (an idle one is closed after a while).
  std::chrono::steady_clock::time_point readDeadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point handedBack;
  std::chrono::milliseconds longestRead{0};
  bool leased = false;
  bool stoppedOverdueRead = false;  // said once per lease
  // SQLite's progress handler: nonzero (stop) once readDeadline has passed.
  static int stopOverdueRead(void* context);
  // SQLite's trace of a statement beginning: a leased reader's statement gets longestRead from
  // now, unless it runs while another statement of the connection is being stepped.
  static int startStatement(unsigned type, void* context, void* statement, void* sql);
  // Declared after the connection, so they are finalized before it closes.
  std::map<std::string, platform::sqlite::Statement, std::less<>> statements;
};

}  // namespace murmory::db
