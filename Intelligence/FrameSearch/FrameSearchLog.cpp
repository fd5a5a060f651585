#include "Intelligence/FrameSearch/FrameSearchLog.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "Intelligence/FrameSearch/FrameTextRecognizer.h"
#include "Platform/Error.h"

namespace murmory::ai {

const platform::Logger& FrameSearchLog::logger() {
  static const platform::Logger log("FrameSearch");
  return log;
}

namespace {

// The error type's own name, without its namespaces: the domain of our errors.
std::string domainOf(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && name ? name.get() : type.name();
  if (const auto colon = text.rfind("::"); colon != std::string::npos) text = text.substr(colon + 2);
  return text;
}

}  // namespace

std::string FrameSearchLog::domainAndCode(const std::exception_ptr& error) {
  if (!error) return "unknown 0";
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return std::string(e.code().category().name()) + " " + std::to_string(e.code().value());
  } catch (const platform::Error& e) {
    return domainOf(typeid(e)) + " " + std::to_string(e.rawCode());
  } catch (const std::exception& e) {
    return domainOf(typeid(e)) + " 0";
  } catch (...) {
    return "unknown 0";
  }
}

std::string FrameSearchLog::domain(const std::exception_ptr& error) {
  auto text = domainAndCode(error);
  return text.substr(0, text.rfind(' '));
}

std::string FrameSearchLog::jobDescription(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const FrameTextRecognitionError& e) {
    return e.detail();
  } catch (...) {
  }
  return domainAndCode(error);
}

}  // namespace murmory::ai
