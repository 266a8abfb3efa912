/*
 * Asks the teacher model once for its evaluation and turns the complete answer into a record,
 * tracing request and reply on the way.
 */
#include "engine/teacher.h"

#include "engine/role_request.h"

namespace korrin::engine {

using session::TeacherFeedback;

// Settings and texts are taken by value because the coroutine may still need them after its caller
// has moved on; a trace must stay valid until it finishes.
asio::awaitable<TeacherFeedback> runTeacherEvaluation(settings::AppSettings settings, asio::any_io_executor executor,
                                                      std::string problem, std::string solution, int cycle,
                                                      journal::RequestTrace* trace) {
    RoleRequest request = resolveRole(settings, session::UsageRole::teacher);
    auto provider = createRoleProvider(settings, request, executor);
    std::string message = teacherUserMessage(problem, solution);
    providers::ChatOptions options = std::move(request.options);
    // Has to precede the moves below, which hand the message and options over.
    journal::traceRequest(trace, options, message);
    if (trace) trace->service = request.service;
    std::vector<providers::ChatMessage> messages{providers::userMessage(std::move(message))};
    ChunkStream stream = provider->chat(std::move(messages), std::move(options));
    const std::string answer = co_await stream.readAll();
    journal::traceReply(trace, answer);
    co_return teacherFeedbackFromAnswer(answer, cycle);
}

} // namespace korrin::engine
