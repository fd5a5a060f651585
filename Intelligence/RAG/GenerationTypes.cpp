#include "Intelligence/RAG/GenerationTypes.h"

namespace murmory::ai {

const GenerationParameters GenerationParameters::defaultPreset{2048, 0.7f, 0.9f, {}, true};
const GenerationParameters GenerationParameters::summary{512, 0.2f, 0.8f, {}, true};
const GenerationParameters GenerationParameters::actionItems{256, 0.1f, 0.5f, {}, true};
const GenerationParameters GenerationParameters::title{24, 0.1f, 0.3f, {"\n"}, false};
const GenerationParameters GenerationParameters::chat{768, 0.3f, 0.85f, {}, true};

std::optional<Message::Role> Message::roleFromString(std::string_view text) {
  if (text == "system") return Role::system;
  if (text == "user") return Role::user;
  if (text == "assistant") return Role::assistant;
  return std::nullopt;
}

std::string_view Message::roleName(Role role) {
  switch (role) {
    case Role::system:
      return "system";
    case Role::user:
      return "user";
    case Role::assistant:
      return "assistant";
  }
  return "user";
}

std::string_view taskName(LLMGenerationTask task) {
  switch (task) {
    case LLMGenerationTask::summary:
      return "summary";
    case LLMGenerationTask::actionItems:
      return "actionItems";
    case LLMGenerationTask::title:
      return "title";
    case LLMGenerationTask::chat:
      return "chat";
  }
  return "chat";
}

std::string workName(LLMGenerationTask task) {
  switch (task) {
    case LLMGenerationTask::summary:
      return "a summary";
    case LLMGenerationTask::actionItems:
      return "action items";
    case LLMGenerationTask::title:
      return "a title";
    case LLMGenerationTask::chat:
      return "key details of a recording";
  }
  return "key details of a recording";
}

}  // namespace murmory::ai
