#pragma once
// A text that grows by appending while earlier copies of it stay as they were: the text of a reply
// that streams in, held by every snapshot of the live session. An append shares the finished
// pieces with the text it grew from and copies only the short piece at the end, so a chunk costs
// the same however long the reply has grown. Readers see one std::string, put together the first
// time it is asked for and kept; a value is never changed once made, so copies may be read on any
// thread.

#include "core/json.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::session {

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text);
    SharedText(std::string_view text) : SharedText(std::string(text)) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}

    // This text followed by `chunk`; this one stays as it is.
    SharedText appended(std::string_view chunk) const;

    const std::string& str() const;
    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }

    std::size_t size() const;
    bool empty() const { return size() == 0; }

    friend bool operator==(const SharedText& a, std::string_view b) { return a.size() == b.size() && a.str() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

private:
    using Pieces = std::vector<std::shared_ptr<const std::string>>;
    struct Node {
        // The finished pieces, shared with the texts this one grew from and into.
        std::shared_ptr<const Pieces> pieces;
        std::size_t piecesSize = 0;
        // The end that is still being added to; copied at each append.
        std::string tail;
        mutable std::once_flag joined;
        mutable std::string whole;
    };

    std::shared_ptr<const Node> m_node;
};

// Its JSON form is the text's.
inline void to_json(Json& json, const SharedText& text) { json = text.str(); }

} // namespace korrin::session
