#pragma once
// What a reply shows, in one place for the window's patcher, the terminal, the journal and the
// engine's texts: the four signal tokens an agent ends its turn with (their badge labels and
// colours), the body of a reply without its "SIGNAL:" line and first token, and the same worked
// out chunk by chunk while the reply streams in.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::session {

// The tokens by name, for the rules that look for one of them in particular.
struct SignalToken {
    static constexpr std::string_view readyForReview = "[READY_FOR_REVIEW]";
    static constexpr std::string_view elaborating = "[ELABORATING]";
    static constexpr std::string_view challenging = "[CHALLENGING]";
    static constexpr std::string_view innerLoopDone = "[INNER_LOOP_DONE]";
};

// The colour of a signal's badge, named here so that each front end maps it to its own.
enum class SignalColour { green, orange, red, blue };

struct SignalInfo {
    std::string_view token;
    std::string_view label;
    SignalColour colour;
};
// The four signal tokens an agent writes into its reply, with their badges' labels and colours.
inline constexpr std::array<SignalInfo, 4> kSignals{{
    {SignalToken::readyForReview, "Lösung bereit", SignalColour::green},
    {SignalToken::elaborating, "Denkt weiter", SignalColour::orange},
    {SignalToken::challenging, "Hinterfragt", SignalColour::red},
    {SignalToken::innerLoopDone, "Keine Einwände mehr", SignalColour::blue},
}};

// The word the line that names a reply's signal starts with.
inline constexpr std::string_view kSignalPrefix = "SIGNAL:";

// The table's entry of a token; none for anything else.
inline const SignalInfo* signalInfo(std::string_view token) {
    for (const auto& signal : kSignals)
        if (signal.token == token) return &signal;
    return nullptr;
}

// What a reply shows: the body of its bubble and the signal token its badge names.
struct ParsedSignal {
    std::string body;
    // The leftmost of the four tokens ("[CHALLENGING]" …), brackets included; none without one.
    std::optional<std::string_view> signal;
};
// The signal is the leftmost token whatever its kind. The body drops every "SIGNAL: [..]" part
// (with the line break before it where there is one), then the first remaining token, then the
// white space at its end.
ParsedSignal parseSignal(std::string_view text);
// The badge label of a signal token ("[CHALLENGING]" → "Hinterfragt"); none for anything else.
std::optional<std::string_view> signalLabel(std::string_view token);

// How a body changed: the old body stays up to `from` (UTF-16 code units, never inside a
// character) and `tail` follows. Mostly `from` is the old length and `tail` the new text.
struct BodySplice {
    std::size_t from = 0;
    std::string tail;
};
BodySplice bodySplice(std::string_view before, std::string_view after);

// What a growing reply shows, kept chunk by chunk: after every append, `body()` and `signal()` are
// parseSignal's of the whole text so far and the splice is bodySplice's from the body before. A
// "SIGNAL:" part ends at the "]" on the line its bracket opens, so only the end of the reply is
// ever undecided: a part or a token the chunk has not finished yet, or white space at the end.
// The reply holds that end back and works out the rest once, so a chunk costs the same however
// long the reply has grown.
class GrowingReply {
public:
    explicit GrowingReply(std::string_view text = {});

    BodySplice append(std::string_view chunk);
    const std::string& body() const { return m_body; }
    std::optional<std::string_view> signal() const { return m_signal; }

private:
    // One global "SIGNAL: [..]" removal (with the line feed before it, or without), fed piece by
    // piece: the text up to a part it cannot decide yet goes out, the rest waits for more.
    class PartRemover {
    public:
        explicit PartRemover(std::string_view start) : m_start(start) {}
        void feed(std::string_view input, std::string& out);
        // What comes out when the text ends after `input`; the remover stays as it is.
        void finish(std::string_view input, std::string& out) const;

    private:
        std::string_view m_start;  // "\nSIGNAL:" or "SIGNAL:"
        std::string m_pending;     // from the start of the undecided part
        // How far that part has been read, and whether its "[" came: a long part is read once.
        std::size_t m_readTo = 0;
        bool m_inBracket = false;
    };

    // Removes the first signal token, fed piece by piece: a token's beginning at the end waits.
    class TokenRemover {
    public:
        void feed(std::string_view input, std::string& out);
        void finish(std::string_view input, std::string& out) const;

    private:
        bool m_removed = false;
        std::string m_pending;
    };

    void findSignal(std::string_view chunk);
    std::size_t shownLength();
    BodySplice spliceTo(std::string_view next, std::size_t sameUpTo);

    PartRemover m_lineParts{"\nSIGNAL:"};
    PartRemover m_parts{"SIGNAL:"};
    TokenRemover m_token;
    // The body as if the reply ended now, before its end is trimmed: the part no later chunk can
    // change (`m_settled` bytes), then the part worked out from the undecided end.
    std::string m_text;
    std::size_t m_settled = 0;
    // A point in the settled text from which the walk back over white space is known to end at
    // `m_trimTo`, so a long run of white space is walked once.
    std::size_t m_trimFrom = 0;
    std::size_t m_trimTo = 0;
    // The body the page holds and its length in UTF-16 code units.
    std::string m_body;
    std::size_t m_bodyUnits = 0;
    std::optional<std::string_view> m_signal;
    std::string m_signalWindow;  // the end of the text a token may still finish in
};

} // namespace korrin::session
