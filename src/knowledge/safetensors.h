#pragma once
// A reader of the safetensors format: an 8-byte little-endian header length, a JSON header that
// names each tensor's type, shape and byte range, then the raw tensor data. The file is mapped
// into memory; tensors are handed out as views into it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace korrin::knowledge {

struct TensorView {
    std::string dtype; // "F32", "F16", ...
    std::vector<std::int64_t> shape;
    std::span<const std::byte> data;
    std::int64_t elementCount() const;
};

class SafetensorsFile {
public:
    // Maps and checks the file: header length and JSON, every byte range inside the data and
    // matching its type and shape. Throws Error naming what is wrong.
    explicit SafetensorsFile(const std::filesystem::path& file);
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    bool contains(const std::string& name) const { return m_tensors.count(name) > 0; }
    const TensorView& tensor(const std::string& name) const;
    // The tensor's single-precision numbers, checked to be F32 with this shape. Copied, because
    // the format does not promise aligned data.
    std::vector<float> floats(const std::string& name, const std::vector<std::int64_t>& shape) const;
    // The tensor's numbers in place, without a copy, or an empty span when the file does not keep
    // them aligned for single-precision access (then use floats()). Valid while the file lives.
    std::span<const float> floatView(const std::string& name, const std::vector<std::int64_t>& shape) const;
    // The same, copied straight into memory the caller owns (which must hold exactly that many).
    void copyFloats(const std::string& name, const std::vector<std::int64_t>& shape, std::span<float> out) const;
    const std::map<std::string, TensorView>& tensors() const { return m_tensors; }

private:
    void* m_mapping = nullptr;
    std::size_t m_size = 0;
    std::map<std::string, TensorView> m_tensors;
};

} // namespace korrin::knowledge
