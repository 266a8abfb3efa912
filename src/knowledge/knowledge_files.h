#pragma once
// The two kinds of knowledge-base file and how they are read and written, without any file
// access: "knowledge/index.json" (the KnowledgeIndex) and "knowledge/sessions/{id}.json" (a JSON
// array of KnowledgeClaim). Both are written with two-space indentation, one element or member
// per line, members in a fixed order.
//
// Claim files hold most of the bytes (every vector component on a line of its own), so they are
// read by a fast reader of their own layout, which hands anything it does not expect to the
// general JSON parser; both give the same result for any input.

#include "core/json.h"
#include "knowledge/claim_block.h"
#include "knowledge/knowledge_records.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::knowledge {

// The outcome of reading one claim file.
struct ClaimFileContents {
    // None when the text is not JSON or not an array: the file contributes no claims.
    std::shared_ptr<const ClaimBlock> block;
    // What was wrong, for the log ("not a JSON array", "2 elements are not claims").
    std::vector<std::string> problems;
    // Whether the fast reader handled the file on its own.
    bool fastPath = false;
};

// With an arena the vectors are read straight into its memory; without one into memory of the
// block's own.
ClaimFileContents readClaimFile(std::string_view text, VectorArena* arena = nullptr);

// The outcome of reading the index file. Any "version" is read, and members this version does not
// know are kept (in the index and in its entries); only text that is not a JSON object with a
// "sessions" array is damaged.
struct IndexContents {
    // The entries that could be read, in file order.
    KnowledgeIndex index;
    // True when writing the index back loses nothing of the text (any member may be missing);
    // false when an entry had to be left out or a value of the wrong type was read as empty.
    bool clean = true;
    // False when the index is damaged: the text is not a JSON object with a "sessions" array.
    bool usable = true;
    std::vector<std::string> problems;
};

IndexContents readIndexFile(std::string_view text);

std::string indexFileText(const KnowledgeIndex& index);
// An index entry's known members in the index's order, without those another version wrote: the
// form in which the browser and `korrin kb` show a session.
Json sessionEntryJson(const KnowledgeSession& session);
std::string claimFileText(const std::vector<KnowledgeClaim>& claims);

} // namespace korrin::knowledge
