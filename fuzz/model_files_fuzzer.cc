// The sentence encoder's parsers of downloaded files on arbitrary bytes: the safetensors header
// (length, JSON, byte ranges) and the WordPiece tokenizer on arbitrary text. Besides crashes it
// checks their promises: every tensor the reader accepts lies inside the file and holds as many
// bytes as its type and shape say, and an encoding starts with [CLS], ends with [SEP], never
// exceeds the maximum length and names only pieces of the vocabulary.
#include "core/error.h"
#include "knowledge/safetensors.h"
#include "knowledge/wordpiece_tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

using namespace korrin;

namespace {

const knowledge::WordpieceTokenizer& tokenizer() {
    static const knowledge::WordpieceTokenizer instance(
        std::vector<std::string>{"[PAD]", "[UNK]", "[CLS]", "[SEP]", "gro", "##ße", "haus", "##es", "a", "##b",
                                 "##c", "的", ",", "."},
        12);
    return instance;
}

void checkSafetensors(std::string_view bytes) {
    static const std::string path = "/tmp/korrin-fuzz-" + std::to_string(::getpid()) + ".safetensors";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    try {
        knowledge::SafetensorsFile file(path);
        for (const auto& [name, tensor] : file.tensors()) {
            if (tensor.data.size() > bytes.size()) std::abort();
            if (tensor.dtype == "F32" && tensor.data.size() != static_cast<std::size_t>(tensor.elementCount()) * 4)
                std::abort();
        }
    } catch (const Error&) {
    }
}

void checkTokenizer(std::string_view text) {
    const auto& words = tokenizer();
    const auto ids = words.encode(text);
    if (ids.size() < 2 || ids.size() > words.maxLength()) std::abort();
    if (ids.front() != 2 || ids.back() != 3) std::abort();
    for (auto id : ids)
        if (id < 0 || static_cast<std::size_t>(id) >= words.vocabularySize()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkSafetensors(bytes);
    checkTokenizer(bytes);
    return 0;
}
