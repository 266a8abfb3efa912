// The stream line reader on arbitrary bytes, in both of its forms (server-sent events and JSON
// lines). Besides crashes it checks the reader's promise: the same increments, and the same end,
// whether the body arrives whole or cut into pieces.
#include "core/log.h"
#include "providers/stream_line_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using korrin::providers::StreamLineReader;
using korrin::providers::StreamService;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Error events in the input would fill the terminal with warnings.
    korrin::log::setStderrLevel(korrin::log::Level::Error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto service = static_cast<StreamService>(data[0] % 5);
    const unsigned pieceSeed = data[1];
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

    StreamLineReader whole(service);
    std::vector<std::string> wholeTexts;
    bool wholeOpen = whole.feed(body, wholeTexts);

    StreamLineReader pieces(service);
    std::vector<std::string> pieceTexts;
    bool piecesOpen = true;
    std::size_t at = 0;
    unsigned step = pieceSeed;
    while (at < body.size()) {
        // Piece sizes from 1 to 16 bytes, varied by the seed byte.
        step = step * 1103515245u + 12345u;
        const std::size_t length = 1 + (step >> 16) % 16;
        piecesOpen = pieces.feed(body.substr(at, length), pieceTexts) && piecesOpen;
        at += length;
    }
    if (body.empty()) piecesOpen = pieces.feed(body, pieceTexts);

    if (wholeTexts != pieceTexts || wholeOpen != piecesOpen) __builtin_trap();
    // Every increment is valid UTF-8, whatever the bytes were.
    for (const auto& text : wholeTexts) {
        if (korrin::sanitizeUtf8(text) != text) __builtin_trap();
    }
    return 0;
}
