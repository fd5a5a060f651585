#pragma once
// Small value rules shared by the media, voice and search stores: which picture file names may be
// stored, how a number that is not finite is written, and how loosely typed columns are read.
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Sqlite.h"

namespace murmory::db {

// A picture is stored as a bare file name inside its recording's folder. A name that could point
// elsewhere (a path separator, "..", a leading dot, NUL) or is empty is refused.
inline bool isPlainPictureFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return name.find("..") == std::string_view::npos;
}

// SQLite stores NaN as NULL, which a NOT NULL column refuses; callers write the fallback instead.
inline double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

inline int clampToInt(std::int64_t value) {
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

namespace column {

// An integer, a finite real within 64 bits truncated toward zero, or text that is a decimal integer
// with an optional sign and nothing else; anything else is absent.
inline std::optional<std::int64_t> storeInteger(const platform::sqlite::Statement& stmt, int column) {
  switch (sqlite3_column_type(stmt.handle(), column)) {
    case SQLITE_INTEGER:
      return stmt.columnInt64(column);
    case SQLITE_FLOAT: {
      const double value = stmt.columnDouble(column);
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

}  // namespace column
}  // namespace murmory::db
