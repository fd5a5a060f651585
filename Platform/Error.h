#pragma once
// Base of every service error: a machine-readable code plus the message a user may see.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace murmory::platform {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // The service's enum value as an integer; typed subclasses expose it as their enum.
  int rawCode() const noexcept { return code_; }
  // The user-facing message (same text as what()).
  std::string userMessage() const { return what(); }
  // What a log line may show of this failure beyond its type and code (an errno's meaning, a
  // status), never a path, a title or a peer's text; empty by default.
  virtual std::string logDetail() const { return {}; }

 private:
  int code_;
};

// A service error whose code is the service's own enumeration:
//   enum class DatabaseErrorCode { initializationFailed, ... };
//   class DatabaseError : public platform::TypedError<DatabaseErrorCode> { using TypedError::TypedError; };
template <class CodeEnum>
class TypedError : public Error {
 public:
  using Code = CodeEnum;
  TypedError(CodeEnum code, const std::string& message) : Error(static_cast<int>(code), message) {}
  CodeEnum code() const noexcept { return static_cast<CodeEnum>(rawCode()); }
};

// The message of a caught failure, or `fallback` for one that carries none.
inline std::string describe(const std::exception_ptr& error, std::string_view fallback = "unknown error") {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(fallback);
  }
}

}  // namespace murmory::platform
