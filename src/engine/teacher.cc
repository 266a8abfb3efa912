#include "engine/teacher.h"

namespace korrin::engine {

using session::TeacherFeedback;

providers::ChatOptions teacherChatOptions(const settings::AppSettings& settings) {
    providers::ChatOptions options;
    const settings::ProviderConfig* active = settings.activeProviderConfig();
    options.model = active && active->model ? *active->model : settings.get(&settings::AppSettings::teacherModel);
    options.maxTokens = active && active->maxTokens ? *active->maxTokens : 4096;
    options.temperature = 0;
    options.system = std::string(kTeacherSystemPrompt);
    return options;
}

asio::awaitable<TeacherFeedback> runTeacherEvaluation(settings::AppSettings settings, asio::any_io_executor executor,
                                                      std::string problem, std::string solution, int cycle,
                                                      journal::RequestTrace* trace) {
    auto provider = providers::createProvider(settings, executor);
    std::string message = teacherUserMessage(problem, solution);
    providers::ChatOptions options = teacherChatOptions(settings);
    journal::traceRequest(trace, options, message);
    std::vector<providers::ChatMessage> messages{providers::userMessage(std::move(message))};
    ChunkStream stream = provider->chat(std::move(messages), std::move(options));
    const std::string answer = co_await stream.readAll();
    journal::traceReply(trace, answer);
    co_return teacherFeedbackFromAnswer(answer, cycle);
}

} // namespace korrin::engine
