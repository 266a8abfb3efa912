#pragma once
// The page's files (the page bundle of ui/), stored brotli-compressed inside the executable. The
// desktop window serves them through its custom scheme and serve mode over HTTP; no file or
// network URL is ever loaded into the window. The table is generated at build time from the
// bundle by korrin_embed_assets.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace korrin::host {

struct EmbeddedAsset {
    const char* path;            // relative, "/"-separated: "index.html", "chunks/app-X.js"
    const char* contentType;     // "text/javascript; charset=utf-8"
    const unsigned char* compressed;
    std::size_t compressedSize;
    std::size_t size;            // after decompression
};

std::span<const EmbeddedAsset> embeddedAssets();

// The asset at a request path ("/main.js", "main.js"); "" and "/" name "index.html". Query and
// fragment must already be removed. None for any other path.
const EmbeddedAsset* findAsset(std::string_view path);

// The file's bytes. Throws Error when the stored data does not decompress to its recorded size.
std::string decompressAsset(const EmbeddedAsset& asset);

// The content security policy of the page: only its own embedded files may run or load. Model
// output and user text reach a page that holds a native bridge, so nothing foreign may execute.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

} // namespace korrin::host
