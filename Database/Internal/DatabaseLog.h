#pragma once
// The database's log. Stores whose lines belong to another category keep a logger of their own.
#include <exception>
#include <string>

#include "Platform/Logger.h"

namespace murmory::db {

inline const platform::Logger& databaseLog() {
  static const platform::Logger log("Database");
  return log;
}

// What a log line tells of a failure: SQLite's own message when SQLite failed (a DatabaseError's
// what() is the user-facing text), else the error's message.
std::string describe(const std::exception& error);

}  // namespace murmory::db
