#pragma once
// The system's on-device language model on Linux, which has none of its own: the local GGUF model
// the user installed, behaving as the on-device backend expects the platform's model to. Its
// availability is the installed model's; its window and counts are the model's own, counted on
// the prompt as the chat template lays it out; a session's answers come from the one loaded copy
// of the weights the local backend uses too, one generation at a time (the model queues them).
// Guided answers are decoded under a grammar made from the schema, so one that ends always parses
// and conforms; one that cannot end within its tokens fails with decodingFailure. A prompt that
// leaves no room for the answer's tokens fails with exceededContextWindowSize before any decoding.
// A stopped call fails with cancelled; a model that goes away during a generation (removed, AI
// switched off) ends it with assetsUnavailable.
#include <chrono>
#include <memory>
#include <stop_token>

#include "Platform/Runtime/LanguageModel.h"
#include "Platform/SystemLanguageModel.h"

namespace murmory::platform {

// What the stand-in needs of the installed model; the AI service's side supplies it.
class LocalModelProvider {
 public:
  virtual ~LocalModelProvider() = default;
  // Whether the installed model can be used now, and if not why: asked before every question (and
  // now and then during a generation), so a change is seen by the next one.
  virtual SystemModelAvailability availability() = 0;
  // The model in memory, loaded now when it is not. Throws when it cannot be had.
  virtual std::shared_ptr<LanguageModel> model(std::stop_token stop) = 0;
};

struct LocalSystemModelConfiguration {
  // The model's callers (the live recap) run beside a recording, which must not suffer: a
  // generation takes at most this many threads (0: half the usable cores), at this nice value
  // above its caller's.
  int maximumThreads = 0;
  int niceness = 10;
  // How often a running generation asks whether the model is still there.
  std::chrono::milliseconds availabilityCheckInterval{250};

  static const LocalSystemModelConfiguration standard;
};

// The system's on-device model: the stand-in over the installed model `installed`.
std::shared_ptr<SystemLanguageModel> makeSystemLanguageModel(
    std::shared_ptr<LocalModelProvider> installed,
    const LocalSystemModelConfiguration& configuration = LocalSystemModelConfiguration::standard);

}  // namespace murmory::platform
