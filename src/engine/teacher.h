#pragma once
// The teacher's evaluation of a cycle's distilled solution: one request with the teacher role's
// service, model and options (resolveRole: temperature 0; no cancellation signal, so an aborted
// session still gets its evaluation), whose whole answer becomes a TeacherFeedback
// (teacher_answer.h).

#include "session/session.h"
#include "engine/teacher_answer.h"
#include "journal/usage_meter.h"
#include "providers/chat_provider.h"
#include "settings/app_settings.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <string>

namespace korrin::engine {

// Fails only when the model request fails (the provider's error, unchanged); an unusable answer
// gives the fallback record. A trace, when given, receives the request's usage and texts.
asio::awaitable<session::TeacherFeedback> runTeacherEvaluation(settings::AppSettings settings,
                                                               asio::any_io_executor executor, std::string problem,
                                                               std::string solution, int cycle,
                                                               journal::RequestTrace* trace = nullptr);

} // namespace korrin::engine
