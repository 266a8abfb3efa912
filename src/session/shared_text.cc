#include "session/shared_text.h"

#include <utility>

namespace korrin::session {
namespace {

// The end piece becomes a finished one at this length: long enough that the list of pieces stays
// short, short enough that copying the end at every chunk costs little.
constexpr std::size_t kPieceSize = 2048;

const std::string& emptyText() {
    static const std::string empty;
    return empty;
}

} // namespace

SharedText::SharedText(std::string text) {
    if (text.empty()) return;
    auto node = std::make_shared<Node>();
    // A long text is one finished piece at once: an append then copies none of it.
    if (text.size() >= kPieceSize) {
        node->piecesSize = text.size();
        node->pieces = std::make_shared<const Pieces>(Pieces{std::make_shared<const std::string>(std::move(text))});
    } else {
        node->tail = std::move(text);
    }
    m_node = std::move(node);
}

SharedText SharedText::appended(std::string_view chunk) const {
    if (!m_node) return SharedText(chunk);
    auto node = std::make_shared<Node>();
    node->pieces = m_node->pieces;
    node->piecesSize = m_node->piecesSize;
    node->tail.reserve(m_node->tail.size() + chunk.size());
    node->tail.append(m_node->tail).append(chunk);
    if (node->tail.size() >= kPieceSize) {
        auto pieces = node->pieces ? std::make_shared<Pieces>(*node->pieces) : std::make_shared<Pieces>();
        node->piecesSize += node->tail.size();
        pieces->push_back(std::make_shared<const std::string>(std::move(node->tail)));
        node->tail.clear();
        node->pieces = std::move(pieces);
    }
    SharedText text;
    text.m_node = std::move(node);
    return text;
}

const std::string& SharedText::str() const {
    if (!m_node) return emptyText();
    const Node& node = *m_node;
    if (!node.pieces) return node.tail;
    if (node.pieces->size() == 1 && node.tail.empty()) return *node.pieces->front();
    std::call_once(node.joined, [&] {
        node.whole.reserve(node.piecesSize + node.tail.size());
        for (const auto& piece : *node.pieces) node.whole.append(*piece);
        node.whole.append(node.tail);
    });
    return node.whole;
}

std::size_t SharedText::size() const { return m_node ? m_node->piecesSize + m_node->tail.size() : 0; }

} // namespace korrin::session
