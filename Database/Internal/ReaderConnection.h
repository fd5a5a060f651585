#pragma once
// A connection of the manager's readers with the statements prepared on it, kept across leases.
#include <map>
#include <memory>
#include <string>

#include "Database/DatabaseCore.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

struct DatabaseCore::ReaderConnection {
  std::unique_ptr<Connection> owned;  // none for the reader that shares the manager's connection
  Connection* connection = nullptr;
  // Declared after the connection, so they are finalized before it closes.
  std::map<std::string, platform::sqlite::Statement, std::less<>> statements;
};

}  // namespace murmory::db
