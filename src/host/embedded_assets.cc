/*
 * Finds a request path by linear search of the generated table, then decompresses the entry into a
 * new string on every call, caching nothing.
 */
#include "host/embedded_assets.h"

#include "core/error.h"

#include <brotli/decode.h>

namespace korrin::host {

namespace detail {
// Defined in the generated embedded_assets_data.cc.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
} // namespace detail

std::span<const EmbeddedAsset> embeddedAssets() {
    return {detail::kEmbeddedAssets, detail::kEmbeddedAssetCount};
}

// The result points into the static table, so callers must not free it.
const EmbeddedAsset* findAsset(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    for (const auto& asset : embeddedAssets())
        if (path == asset.path) return &asset;
    return nullptr;
}

std::string decompressAsset(const EmbeddedAsset& asset) {
    std::string data(asset.size, '\0');
    std::size_t decodedSize = asset.size;
    auto result = BrotliDecoderDecompress(asset.compressedSize, asset.compressed, &decodedSize,
                                          reinterpret_cast<std::uint8_t*>(data.data()));
    // Success alone is not enough: a stream shorter than the recorded size also decodes, lowering
    // decodedSize and leaving zero bytes at the end.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decodedSize != asset.size)
        throw Error(std::string("embedded file ") + asset.path + " does not decompress");
    return data;
}

} // namespace korrin::host
