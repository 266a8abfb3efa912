#pragma once
// The uncased WordPiece tokenizer of BERT-style sentence encoders: text cleaning, splitting at
// white space and punctuation, CJK characters as tokens of their own, lower-casing with accents
// stripped, greedy longest-match word pieces ("##" for pieces inside a word), [UNK] for words
// that cannot be split, and [CLS] … [SEP] around the whole, truncated to the model's maximum
// input length.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korrin::knowledge {

class WordpieceTokenizer {
public:
    // Reads "vocab.txt" (one piece per line, the line number is its id) and the maximum input
    // length. Throws Error when the vocabulary lacks [UNK], [CLS] or [SEP].
    WordpieceTokenizer(const std::filesystem::path& vocabFile, std::size_t maxLength);
    WordpieceTokenizer(std::vector<std::string> vocabulary, std::size_t maxLength);

    // The ids of [CLS], the pieces of the text (truncated), and [SEP].
    std::vector<std::int32_t> encode(std::string_view text) const;
    // The words after cleaning, splitting, lower-casing and accent stripping (before pieces).
    std::vector<std::string> basicTokens(std::string_view text) const;

    std::size_t vocabularySize() const { return m_vocabulary.size(); }
    std::size_t maxLength() const { return m_maxLength; }

private:
    void appendPieces(const std::string& word, std::vector<std::int32_t>& out) const;

    std::vector<std::string> m_vocabulary;
    std::unordered_map<std::string, std::int32_t> m_ids;
    std::size_t m_maxLength;
    std::int32_t m_unk = 0, m_cls = 0, m_sep = 0;
};

} // namespace korrin::knowledge
