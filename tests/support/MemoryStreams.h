#pragma once
// Two stdio streams that write to memory, for commands that print to an output and an error
// stream: run the command on out() and err(), then read what each received.
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace murmory::testing {

class MemoryStreams {
 public:
  MemoryStreams() : out_(::open_memstream(&outText_, &outSize_)), err_(::open_memstream(&errText_, &errSize_)) {}
  ~MemoryStreams() {
    close();
    ::free(outText_);
    ::free(errText_);
  }
  MemoryStreams(const MemoryStreams&) = delete;
  MemoryStreams& operator=(const MemoryStreams&) = delete;

  FILE* out() { return out_; }
  FILE* err() { return err_; }
  // What each stream received; the streams are closed by the first call.
  std::string outText() {
    close();
    return std::string(outText_, outSize_);
  }
  std::string errText() {
    close();
    return std::string(errText_, errSize_);
  }

 private:
  void close() {
    if (out_ != nullptr) ::fclose(out_);
    if (err_ != nullptr) ::fclose(err_);
    out_ = err_ = nullptr;
  }

  char* outText_ = nullptr;
  char* errText_ = nullptr;
  size_t outSize_ = 0;
  size_t errSize_ = 0;
  FILE* out_;
  FILE* err_;
};

}  // namespace murmory::testing
