/*
 * Opens a safetensors file, checks its header once and then serves tensors by name. The
 * constructor does all the parsing and fills the name-to-view map, which nothing changes
 * afterwards, so the const lookups only read. Each view points into the mapping and ends with the
 * object. copyFloats() and floatView() also hold a tensor against the type and shape the caller
 * expects, and floats() gets those checks by going through copyFloats().
 */
#include "knowledge/safetensors.h"

#include "core/error.h"
#include "core/json.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korrin::knowledge {
namespace {

// Bytes per element. Zero stands for a dtype this reader does not know, and the constructor turns
// it into an Error.
std::size_t elementSize(const std::string& dtype) {
    if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
    if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
    if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
    if (dtype == "I8" || dtype == "U8" || dtype == "BOOL") return 1;
    return 0;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

} // namespace

// The product starts at 1, so an empty shape (a scalar) counts as one element, while a zero
// dimension gives 0.
std::int64_t TensorView::elementCount() const {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    return count;
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("Cannot open " + file.string() + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // close() may overwrite errno, so the reason is saved first.
        int code = errno;
        ::close(fd);
        throw Error("Cannot read " + file.string() + ": " + std::strerror(code));
    }
    // The 8-byte length field must be there before it is read, and the subtraction m_size - 8
    // further down relies on this check not to wrap.
    m_size = static_cast<std::size_t>(info.st_size);
    if (m_size < 8) {
        ::close(fd);
        throw Error(file.string() + " is not a safetensors file: too short");
    }
    // The mapping outlives the descriptor, which can be closed at once.
    m_mapping = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (m_mapping == MAP_FAILED) {
        m_mapping = nullptr;
        throw Error("Cannot map " + file.string() + ": " + std::strerror(errno));
    }
    const auto* bytes = static_cast<const std::byte*>(m_mapping);
    std::uint64_t headerLength = 0;
    // Starts at the most significant byte, so the host's byte order does not matter: bytes 2C 01
    // followed by six zeros give 1, then 1 * 256 + 44 = 300.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | static_cast<std::uint8_t>(bytes[i]);
    // Comparing with m_size - 8 avoids adding 8 to an unchecked length, which could overflow.
    if (headerLength > m_size - 8) throw Error(file.string() + " is not a safetensors file: header runs past the end");
    auto header = tryParseJson(std::string_view(reinterpret_cast<const char*>(bytes + 8), headerLength));
    if (!header || !header->is_object()) throw Error(file.string() + " is not a safetensors file: header is not JSON");
    // data_offsets count from here, not from the start of the file. With a 300-byte header in a
    // 1000-byte file, the data starts at byte 308 and is 692 bytes long.
    const std::byte* data = bytes + 8 + headerLength;
    const std::size_t dataSize = m_size - 8 - headerLength;
    for (auto it = header->begin(); it != header->end(); ++it) {
        // This reserved key holds free-form notes, not a tensor.
        if (it.key() == "__metadata__") continue;
        const auto& entry = it.value();
        auto bad = [&](const std::string& why) { return Error(file.string() + ": tensor \"" + it.key() + "\" " + why); };
        if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets"))
            throw bad("has no dtype, shape or data_offsets");
        TensorView view;
        // A dtype that is not a string becomes empty and is refused below as unknown.
        view.dtype = entry["dtype"].is_string() ? entry["dtype"].get<std::string>() : "";
        for (const auto& d : entry["shape"]) {
            if (!d.is_number_integer() || d.get<std::int64_t>() < 0) throw bad("has a bad shape");
            view.shape.push_back(d.get<std::int64_t>());
        }
        const auto& offsets = entry["data_offsets"];
        if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
            throw bad("has bad data_offsets");
        auto begin = offsets[0].get<std::uint64_t>();
        auto end = offsets[1].get<std::uint64_t>();
        // Equal offsets pass, since a tensor may be empty. Refusing begin > end keeps end - begin
        // from wrapping.
        if (begin > end || end > dataSize) throw bad("lies outside the file");
        std::size_t size = elementSize(view.dtype);
        if (size == 0) throw bad("has an unknown dtype " + view.dtype);
        // An F32 tensor of shape [2, 3] must span exactly 6 * 4 = 24 bytes.
        if (static_cast<std::uint64_t>(view.elementCount()) * size != end - begin) throw bad("does not fit its shape");
        view.data = std::span<const std::byte>(data + begin, end - begin);
        m_tensors.emplace(it.key(), std::move(view));
    }
}

SafetensorsFile::~SafetensorsFile() {
    if (m_mapping) ::munmap(m_mapping, m_size);
}

const TensorView& SafetensorsFile::tensor(const std::string& name) const {
    auto it = m_tensors.find(name);
    if (it == m_tensors.end()) throw Error("The model has no tensor \"" + name + "\"");
    return it->second;
}

void SafetensorsFile::copyFloats(const std::string& name, const std::vector<std::int64_t>& shape,
                                 std::span<float> out) const {
    const auto& view = tensor(name);
    if (view.dtype != "F32") throw Error("Tensor \"" + name + "\" is " + view.dtype + ", not F32");
    // The order of the dimensions counts too: [2, 3] and [3, 2] hold equally many numbers but are
    // not interchangeable.
    if (view.shape != shape)
        throw Error("Tensor \"" + name + "\" has the shape " + shapeText(view.shape) + ", not " + shapeText(shape));
    if (out.size_bytes() != view.data.size()) throw Error("Tensor \"" + name + "\" does not fit its destination");
    // memcpy has no alignment demand, so this also works where floatView() gives nothing.
    std::memcpy(out.data(), view.data.data(), view.data.size());
}

std::span<const float> SafetensorsFile::floatView(const std::string& name,
                                                  const std::vector<std::int64_t>& shape) const {
    const auto& view = tensor(name);
    if (view.dtype != "F32") throw Error("Tensor \"" + name + "\" is " + view.dtype + ", not F32");
    if (view.shape != shape)
        throw Error("Tensor \"" + name + "\" has the shape " + shapeText(view.shape) + ", not " + shapeText(shape));
    // The mapping starts on a page boundary, so alignment depends on the header length and the
    // tensor's offset. With 4-byte floats, a tensor at offset 0 is usable after a 300-byte header
    // (byte 308) but not after a 301-byte one (byte 309).
    if (reinterpret_cast<std::uintptr_t>(view.data.data()) % alignof(float) != 0) return {};
    return {reinterpret_cast<const float*>(view.data.data()), view.data.size() / sizeof(float)};
}

std::vector<float> SafetensorsFile::floats(const std::string& name, const std::vector<std::int64_t>& shape) const {
    // Sized from the file's own shape; copyFloats() then throws if that is not the shape asked
    // for.
    std::vector<float> values(static_cast<std::size_t>(tensor(name).elementCount()));
    copyFloats(name, shape, values);
    return values;
}

} // namespace korrin::knowledge
