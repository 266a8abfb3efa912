#include "settings/base_url.h"

#include "core/text.h"
#include "settings/settings_texts.h"

#include <arpa/inet.h>

#include <cstring>

namespace korrin::settings {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && toLowerCase(text.substr(0, prefix.size())) == prefix;
}

// White space as JavaScript trims it, and control characters: none belongs in an address, and a
// pasted one (a trailing line break, a blank before "/v1") would only fail later, less clearly.
bool holdsWhiteSpace(std::string_view url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return true;
    constexpr std::uint32_t kWide[] = {0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                       0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
    for (std::uint32_t point : kWide) {
        std::string encoded;
        appendUtf8(encoded, point);
        if (url.find(encoded) != std::string_view::npos) return true;
    }
    return false;
}

std::string_view withoutScheme(std::string_view url) {
    if (startsWithNoCase(url, kHttps)) return url.substr(kHttps.size());
    if (startsWithNoCase(url, kHttp)) return url.substr(kHttp.size());
    return {};
}

} // namespace

std::optional<std::string> baseUrlRefusal(std::string_view member, std::string_view url) {
    if (url.empty()) return std::nullopt;
    const std::string head = "\"" + std::string(member) + "\": „" + std::string(url) + "“ ist keine gültige Basis-URL – ";
    if (holdsWhiteSpace(url)) return head + "sie darf keine Leerzeichen oder Zeilenumbrüche enthalten.";
    if (!startsWithNoCase(url, kHttp) && !startsWithNoCase(url, kHttps))
        return head + "sie muss mit http:// oder https:// beginnen.";
    if (hostOfUrl(url).empty()) return head + "nach http:// oder https:// fehlt der Rechnername.";
    return std::nullopt;
}

namespace {

// Whether a libpq URI carries a password: after the user name in the authority
// (postgresql://user:secret@host), or as a parameter of its query (?password=secret).
bool holdsPassword(std::string_view url) {
    std::string_view rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto colon = authority.substr(0, at).find(':');
        if (colon != std::string_view::npos && colon + 1 < at) return true;
    }
    auto query = url.find('?');
    if (query == std::string_view::npos) return false;
    std::string_view parameters = url.substr(query + 1);
    parameters = parameters.substr(0, parameters.find('#'));
    while (!parameters.empty()) {
        const auto end = parameters.find('&');
        const std::string_view parameter = parameters.substr(0, end);
        if (toLowerCase(parameter.substr(0, parameter.find('='))) == "password") return true;
        if (end == std::string_view::npos) break;
        parameters.remove_prefix(end + 1);
    }
    return false;
}

} // namespace

std::optional<std::string> teamStoreUrlRefusal(std::string_view member, std::string_view url) {
    if (url.empty()) return std::nullopt;
    // Checked first, so that the refusal that repeats the address never shows a password.
    if (holdsPassword(url)) return passwordInAddressMessage(member);
    if (!startsWithNoCase(url, "postgresql://") && !startsWithNoCase(url, "postgres://"))
        return notAPostgresAddressMessage(member, url);
    return std::nullopt;
}

std::string hostOfUrl(std::string_view url) {
    std::string_view rest = withoutScheme(url);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

bool isLoopbackHost(std::string_view host) {
    std::string name = toLowerCase(host);
    if (name.ends_with('.')) name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, name.c_str(), bytes) == 1) return bytes[0] == 127;
    if (::inet_pton(AF_INET6, name.c_str(), bytes) == 1) {
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(bytes, loopback, sizeof bytes) == 0;
    }
    return false;
}

std::optional<std::string> plainHttpKeyWarning(std::string_view service, std::string_view url, bool hasKey) {
    if (!hasKey || !startsWithNoCase(url, kHttp)) return std::nullopt;
    const std::string host = hostOfUrl(url);
    if (host.empty() || isLoopbackHost(host)) return std::nullopt;
    return "Achtung: Der API-Key für " + std::string(service) + " geht hier unverschlüsselt (http://) an „" + host +
           "“, einen anderen Rechner. Nutze https:// – http:// ist nur für einen Server auf diesem Rechner gedacht "
           "(localhost, 127.0.0.1, ::1).";
}

} // namespace korrin::settings
