#include "host/commands/write_journal_file.h"

#include "core/error.h"
#include "journal/journal_file.h"
#include "settings/app_settings.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace korrin::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWriteFailed = "Datei schreiben fehlgeschlagen: ";

[[noreturn]] void refuse(const std::string& reason) { throw Error(std::string(kWriteFailed) + reason); }

// The absolute, lexically normal form, without a trailing separator.
fs::path normalFolder(const fs::path& path) {
    std::error_code error;
    auto absolute = fs::absolute(path, error);
    if (error) refuse(error.message());
    auto normal = absolute.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Whether `path` lies below `folder` (or is `folder` itself, when allowed), by whole components.
bool isWithin(const fs::path& path, const fs::path& folder, bool allowEqual) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (part.empty()) continue; // the empty name after a trailing separator
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    bool below = p != path.end() && !(p->empty() && std::next(p) == path.end());
    return below || allowEqual;
}

// The first control character of the path as "U+XXXX", if any: the C0 controls and DEL byte by
// byte, the C1 controls (U+0080 to U+009F) as their UTF-8 pairs. A NUL would cut the name the file
// system sees ("evil.sh\0.md" writes "evil.sh"), and the others make names that file managers and
// terminals show as something else or act on.
std::optional<std::string> controlCharacterIn(std::string_view path) {
    auto codePoint = [](unsigned value) {
        char text[8];
        std::snprintf(text, sizeof text, "U+%04X", value);
        return std::string(text);
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto byte = static_cast<unsigned char>(path[i]);
        if (byte < 0x20 || byte == 0x7F) return codePoint(byte);
        if (byte == 0xC2 && i + 1 < path.size()) {
            auto next = static_cast<unsigned char>(path[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return codePoint(next);
        }
    }
    return std::nullopt;
}

fs::path resolved(const fs::path& path) {
    std::error_code error;
    auto real = fs::weakly_canonical(path, error);
    if (error) refuse(error.message());
    if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();
    return real;
}

} // namespace

void write_journal_file(const settings::AppSettings& current, std::string_view path, std::string_view content) {
    auto outputPath = current.get(&settings::AppSettings::outputPath);
    if (outputPath.empty()) refuse("no journal output folder is set in the settings");
    if (path.empty()) refuse("the path is empty");
    if (auto control = controlCharacterIn(path)) refuse("der Pfad enthält ein Steuerzeichen (" + *control + ")");

    // ".." is resolved before the check, so "{folder}/../x" counts as outside.
    auto root = normalFolder(fs::path(outputPath));
    std::error_code error;
    auto target = fs::absolute(fs::path(path), error);
    if (error) refuse(error.message());
    target = target.lexically_normal();
    if (!isWithin(target, root, /*allowEqual=*/false))
        refuse("the path is outside the journal output folder " + root.string());
    // The page only ever writes session notes: nothing but Markdown files below "sessions/", so a
    // page that sets outputPath to the home folder still cannot replace ".bashrc".
    auto notesRoot = root / "sessions";
    if (!isWithin(target, notesRoot, /*allowEqual=*/false))
        refuse("the path is outside the session notes folder " + notesRoot.string());
    if (target.extension() != ".md") refuse("only Markdown notes (\".md\") may be written");

    // The output folder may itself be a link the user chose; a link inside it must not lead out.
    auto realRoot = resolved(root);
    auto relativeParent = target.lexically_relative(root).parent_path();
    auto realParent = relativeParent.empty() ? realRoot : resolved(realRoot / relativeParent);
    if (!isWithin(realParent, realRoot, /*allowEqual=*/true))
        refuse("a symbolic link in the path leads out of the journal output folder " + root.string());

    // Write to the resolved folder that was checked, not to the path as given.
    journal::writeJournalFile(realParent / target.filename(), content);
}

} // namespace korrin::host
