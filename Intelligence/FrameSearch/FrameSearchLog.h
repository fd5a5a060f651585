#pragma once
// The frame-search logger (category "FrameSearch"), and how its lines describe an error: a frame
// text recognition error by its detail, every other error by its domain and numeric code, never by
// a message that could carry a path or a recording's words.
#include <exception>
#include <string>

#include "Platform/Logger.h"

namespace murmory::ai {

struct FrameSearchLog {
  static const platform::Logger& logger();
  // The scheduler's form: domain, one blank, code.
  static std::string domainAndCode(const std::exception_ptr& error);
  // The domain alone.
  static std::string domain(const std::exception_ptr& error);
  // The job's form: a FrameTextRecognitionError's detail, else domainAndCode.
  static std::string jobDescription(const std::exception_ptr& error);
};

}  // namespace murmory::ai
