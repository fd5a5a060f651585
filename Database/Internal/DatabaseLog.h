#pragma once
// The database's log. Stores whose lines belong to another category keep a logger of their own.
#include "Platform/Logger.h"

namespace murmory::db {

inline const platform::Logger& databaseLog() {
  static const platform::Logger log("Database");
  return log;
}

}  // namespace murmory::db
