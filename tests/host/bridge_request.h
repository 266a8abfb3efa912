#pragma once
// One request through the bridge as a page sends it, waited for: its result; a refusal fails the
// test (and gives null).

#include "core/json.h"
#include "host/bridge.h"
#include "host/host_runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace korrin::host {

inline Json askBridge(HostRuntime& runtime, const std::string& command, Json args = Json::object()) {
    std::promise<std::string> answer;
    auto future = answer.get_future();
    Json request = {{"id", 1}, {"command", command}, {"args", std::move(args)}};
    runtime.bridge().handle(toJsonLine(request), [&](std::string response) { answer.set_value(std::move(response)); });
    const Json response = Json::parse(future.get());
    EXPECT_EQ(response["ok"], true) << response;
    return response["result"];
}

} // namespace korrin::host
