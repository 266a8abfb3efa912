// A shared text grows by appending while every earlier copy keeps the text it had.
#include "session/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korrin::session {
namespace {

TEST(SharedText, EveryCopyKeepsItsTextWhileLaterOnesGrow) {
    // Chunks of many sizes, so the text passes the point where its end becomes a finished piece
    // inside a chunk, at a chunk's end and with one chunk longer than a piece.
    const std::vector<std::size_t> sizes = {1, 7, 300, 2047, 1, 5000, 13, 0, 4096, 2, 999};
    std::vector<SharedText> copies{SharedText()};
    std::vector<std::string> expected{""};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string chunk(sizes[i], static_cast<char>('a' + i));
        copies.push_back(copies.back().appended(chunk));
        expected.push_back(expected.back() + chunk);
    }
    // Read from the newest back, so no copy is joined before a later one grew from it.
    for (std::size_t i = copies.size(); i-- > 0;) {
        EXPECT_EQ(copies[i].size(), expected[i].size()) << i;
        EXPECT_EQ(copies[i].str(), expected[i]) << i;
        EXPECT_EQ(copies[i].empty(), expected[i].empty()) << i;
    }
    // A copy grown twice from the same point keeps both branches apart.
    const auto left = copies[3].appended("L");
    const auto right = copies[3].appended("R");
    EXPECT_EQ(left, expected[3] + "L");
    EXPECT_EQ(right, expected[3] + "R");
}

TEST(SharedText, ReadsAsTheTextItHolds) {
    const std::string longText(10000, 'x');
    for (const std::string& text : {std::string(), std::string("Grüße"), longText}) {
        const SharedText shared(text);
        EXPECT_EQ(shared, text);
        EXPECT_EQ(std::string_view(shared), text);
        EXPECT_EQ(shared.appended("!").str(), text + "!");
        Json json = shared;
        EXPECT_EQ(json, Json(text));
    }
}

} // namespace
} // namespace korrin::session
