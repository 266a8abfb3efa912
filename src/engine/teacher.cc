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
                                                      std::string problem, std::string solution, int cycle) {
    auto provider = providers::createProvider(settings, executor);
    std::vector<providers::ChatMessage> messages{providers::userMessage(teacherUserMessage(problem, solution))};
    ChunkStream stream = provider->chat(std::move(messages), teacherChatOptions(settings));
    const std::string answer = co_await stream.readAll();
    co_return teacherFeedbackFromAnswer(answer, cycle);
}

} // namespace korrin::engine
