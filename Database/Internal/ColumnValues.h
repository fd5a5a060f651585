#pragma once
// Tolerant reads of result columns by storage class. Rows written by older versions or by hand can
// hold NULL or another type where a value is expected; these readers report "absent" instead of
// converting silently, and each caller decides whether such a row is skipped or defaulted.
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Sqlite.h"
#include "Platform/StoredDate.h"

namespace murmory::db::column {

inline int storageClass(const platform::sqlite::Statement& stmt, int column) {
  return sqlite3_column_type(stmt.handle(), column);
}

// The one reading of an integer column: INTEGER as is; a REAL that is finite and within 64 bits,
// truncated toward zero; TEXT that is a decimal integer with an optional sign and nothing else.
// Anything else (NULL, a blob, other text, a real out of range) is absent rather than converted.
inline std::optional<std::int64_t> integer(const platform::sqlite::Statement& stmt, int column) {
  switch (storageClass(stmt, column)) {
    case SQLITE_INTEGER:
      return stmt.columnInt64(column);
    case SQLITE_FLOAT: {
      const double value = stmt.columnDouble(column);
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(std::trunc(value));
    }
    case SQLITE_TEXT: {
      const std::string text = stmt.columnText(column);
      std::string_view digits(text);
      if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return std::nullopt;
      }
      if (digits.empty()) return std::nullopt;
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return value;
    }
    default:
      return std::nullopt;
  }
}

// INTEGER only.
inline std::optional<std::int64_t> strictInteger(const platform::sqlite::Statement& stmt, int column) {
  if (storageClass(stmt, column) != SQLITE_INTEGER) return std::nullopt;
  return stmt.columnInt64(column);
}

// REAL as is, INTEGER converted; otherwise absent.
inline std::optional<double> real(const platform::sqlite::Statement& stmt, int column) {
  switch (storageClass(stmt, column)) {
    case SQLITE_FLOAT:
    case SQLITE_INTEGER:
      return stmt.columnDouble(column);
    default:
      return std::nullopt;
  }
}

// REAL only.
inline std::optional<double> strictReal(const platform::sqlite::Statement& stmt, int column) {
  if (storageClass(stmt, column) != SQLITE_FLOAT) return std::nullopt;
  return stmt.columnDouble(column);
}

// REAL or INTEGER seconds since 1970 read by the one rule for stored dates
// (platform::dateFromStoredSeconds): a value that is not finite or out of the clock's range is
// absent, as is any other storage class.
inline std::optional<platform::Date> date(const platform::sqlite::Statement& stmt, int column) {
  return platform::dateFromStoredSeconds(real(stmt, column));
}

// TEXT only.
inline std::optional<std::string> text(const platform::sqlite::Statement& stmt, int column) {
  if (storageClass(stmt, column) != SQLITE_TEXT) return std::nullopt;
  return stmt.columnText(column);
}

// TEXT only, as SQLite holds it: valid until the statement steps, resets or reads the column as
// another type.
inline std::optional<std::string_view> textView(const platform::sqlite::Statement& stmt, int column) {
  if (storageClass(stmt, column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), column));
  if (text == nullptr) return std::string_view();
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), column)));
}

// BLOB only (an empty blob reads as an empty vector).
inline std::optional<std::vector<std::byte>> blob(const platform::sqlite::Statement& stmt, int column) {
  if (storageClass(stmt, column) != SQLITE_BLOB) return std::nullopt;
  return stmt.columnBlob(column);
}

}  // namespace murmory::db::column
