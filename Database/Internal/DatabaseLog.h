#pragma once
// The database's log. Stores whose lines belong to another category keep a logger of their own.
// A failure goes into a line as platform::failure(e), where a DatabaseError adds SQLite's result code.
#include "Platform/Logger.h"

namespace murmory::db {

inline const platform::Logger& databaseLog() {
  static const platform::Logger log("Database");
  return log;
}

}  // namespace murmory::db
