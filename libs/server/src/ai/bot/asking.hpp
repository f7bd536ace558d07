#pragma once
// From a recognised question to its answer: the asker is found and
// admitted, the prompt is built on the connection's task, and the answer
// job runs on the AI's own workers, coming back through the answer queue.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/bot/pictures.hpp"
#include "korvan/server/ai/hooks.hpp"
#include "korvan/server/ai/memory.hpp"
#include "korvan/server/ai/prompt.hpp"
#include "korvan/server/ai/questions.hpp"
#include "korvan/server/ai/start.hpp"

namespace korvan::bot {

struct AnswerJob {
  std::shared_ptr<ai::AiContext> context;
  ai::AnswerQueue answers;
  prompt::Built prompt;
  SharedPicture picture;
  std::vector<ai::ReportCandidate> candidates;
  ai::ToolAsker asker;
  bool asked_privately = false;
};

void take_question(const std::shared_ptr<ai::AiContext>& context, const e2e::Session& session,
                   const ai::AiMemory& memory, const std::string& path, const QuestionKey& key, std::string text,
                   SharedPicture picture, const ai::AnswerQueue& answers);
void handle_question(const std::shared_ptr<ai::AiContext>& context, const e2e::Session& session,
                     const ai::AiMemory& memory, const std::string& path, const Question& question,
                     const ai::AnswerQueue& answers);

// Runs on a worker: asks the service, routes the answer, fetches its picture.
void answer_task(AnswerJob job);

}  // namespace korvan::bot
