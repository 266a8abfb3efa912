// The page's files inside the executable: all of them decompress, and the page is the one the
// window must show.
#include "host/embedded_assets.h"

#include <gtest/gtest.h>

#include <string>

namespace korrin::host {
namespace {

// Looks up the files built into the executable, decompresses them and compares the result with
// their recorded sizes and with what the page needs to start. The content security policy is
// checked as plain text, beside the page it applies to.
TEST(EmbeddedAssets, EveryFileDecompressesToItsRecordedSize) {
    // The next test needs three files: the page, its script and its style sheet. The check also
    // keeps the loop from passing on an empty table.
    ASSERT_GE(embeddedAssets().size(), 3u);
    for (const auto& asset : embeddedAssets()) {
        SCOPED_TRACE(asset.path);
        auto data = decompressAsset(asset);
        EXPECT_EQ(data.size(), asset.size);
        // Compression may enlarge a tiny or dense file a little: one of 100 bytes must stay below
        // 116.
        EXPECT_LT(asset.compressedSize, asset.size + 16);
    }
}

TEST(EmbeddedAssets, ThePageLoadsItsStartUpScriptAndStyleSheet) {
    // "/" stands for index.html, and other names are found with or without a leading slash, as
    // main.js shows below.
    const auto* page = findAsset("/");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(std::string(page->path), "index.html");
    EXPECT_EQ(std::string(page->contentType), "text/html; charset=utf-8");
    const auto html = decompressAsset(*page);
    EXPECT_NE(html.find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(html.find("<script type=\"module\" src=\"main.js\">"), std::string::npos);
    EXPECT_NE(html.find("href=\"main.css\""), std::string::npos);
    ASSERT_NE(findAsset("main.js"), nullptr);
    EXPECT_EQ(std::string(findAsset("/main.js")->contentType), "text/javascript; charset=utf-8");
    ASSERT_NE(findAsset("main.css"), nullptr);
    // Names that are not in the table give null, also when they look like paths to real files.
    EXPECT_EQ(findAsset("/etc/passwd"), nullptr);
    EXPECT_EQ(findAsset("../index.html"), nullptr);
}

TEST(EmbeddedAssets, ThePolicyAllowsOnlyThePagesOwnFiles) {
    const std::string policy = kContentSecurityPolicy;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    // The page can do without inline scripts because it loads main.js by its src, which script-src
    // 'self' permits.
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
}

} // namespace
} // namespace korrin::host
