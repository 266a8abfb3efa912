/*
 * Asks a model service for its list page by page and turns the differing reply forms into one
 * sorted list of ids. For each page listModels has listRequest build the address and headers,
 * fetchPage send the request and parse the reply, and readPage append the ids and give the token
 * of the next page. That token goes back into listRequest until it is empty, repeats, or the page
 * bound is reached. Failures leave as Error with a text for the user, in which network and service
 * messages have passed through the key mask.
 */
#include "providers/model_list.h"

#include "core/error.h"
#include "providers/chat_provider.h"
#include "providers/http_client.h"
#include "providers/key_mask.h"
#include "providers/provider_requests.h"
#include "providers/provider_setup.h"
#include "settings/app_settings.h"
#include "settings/settings_texts.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cctype>

namespace korrin::providers {
namespace {

using settings::AppSettings;

// Gemini and Claude hand a long list out in pages; a server that never stops paging is cut here.
constexpr int kMostPages = 50;
// Applies to each page's request on its own, not to the whole list.
constexpr std::chrono::seconds kTimeLimit{30};

// One request of the list and how its reply is read.
struct ListRequest {
    std::string service;
    HttpRequest http;
    // Kept beside the headers so that fetchPage can mask the configured key in error texts; it
    // stays empty for Ollama, whose branch in listRequest returns before a key is read.
    std::string apiKey;
};

std::string queryValue(std::string_view text);

// Where a list is asked and with which headers; `page` is the token of the next page ("" first).
ListRequest listRequest(const AppSettings& config, const std::string& service, const std::string& page) {
    ListRequest list{service, {}, {}};
    list.http.method = "GET";
    list.http.timeout = kTimeLimit;
    if (service == "Ollama") {
        const auto setup = ollamaSetupOf(config);
        list.http.url = ollamaAddress(setup.host, setup.port) + "/api/tags";
        return list;
    }
    const ProviderSetup setup = providerSetupOf(config, service);
    list.apiKey = setup.apiKey;
    auto& headers = list.http.headers;
    if (service == "Claude") {
        // 1000 entries are asked for per page, so that a list seldom needs a second request; the
        // token is added only from the second page on, since it is empty on the first.
        list.http.url = serviceUrl(setup.baseUrl, kClaudePublicAddress, "/v1/models") + "?limit=1000" +
                        (page.empty() ? "" : "&after_id=" + queryValue(page));
        headers = {{"x-api-key", setup.apiKey}, {"anthropic-version", std::string(kClaudeApiVersion)}};
    } else if (service == "Gemini") {
        // The key in its header, as the Gemini client sends it: an address lands in logs.
        list.http.url = serviceUrl(setup.baseUrl, kGeminiPublicAddress, "/v1beta/models") + "?pageSize=1000" +
                        (page.empty() ? "" : "&pageToken=" + queryValue(page));
        headers = {{"x-goog-api-key", setup.apiKey}};
    } else if (service == "OpenRouter") {
        list.http.url = serviceUrl(setup.baseUrl, kOpenRouterPublicAddress, "/api/v1/models");
        headers = {{"Authorization", "Bearer " + setup.apiKey}};
    } else {
        // OpenAI and the services that answer in its form.
        list.http.url = serviceUrl(setup.baseUrl, publicServiceAddress(service), "/v1/models");
        // publicServiceAddress picks the default by service name, so a further service that
        // answers in OpenAI's form needs no branch of its own here.
        headers = {{"Authorization", "Bearer " + setup.apiKey}};
    }
    return list;
}

// A page token as a query value: everything but the unreserved characters percent-encoded.
std::string queryValue(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned because std::isalnum is undefined for negative values and a
    // negative index would leave kHex. "a/b=" becomes "a%2Fb%3D": '/' is 0x2F, so its halves 2 and
    // 15 pick '2' and 'F'.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Shortens an address for messages, so that page size and page token do not show up in them.
// Without a '?' find gives npos and substr returns the whole address.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

std::string notAListText(const std::string& url, std::string_view why) {
    return "Unter " + url + " kam keine Modellliste (" + std::string(why) +
           "). Stimmt die Basis-URL bzw. die Adresse des Servers?";
}

// The ids of one page into `ids`; gives the next page's token ("" when this was the last).
std::string readPage(const std::string& service, const Json& reply, const std::string& url, std::vector<std::string>& ids) {
    const bool ollamaOrGemini = service == "Ollama" || service == "Gemini";
    const Json* list = findMember(reply, ollamaOrGemini ? "models" : "data");
    // A missing list is an error, while an empty array passes here; listModels complains only if
    // no page gave an id.
    if (!list || !list->is_array())
        throw Error(notAListText(url, ollamaOrGemini ? "kein Feld „models“" : "kein Feld „data“"));
    for (const auto& model : *list) {
        if (service == "Ollama") {
            // The "model" member is used only when there is no "name" text; an entry whose name is
            // empty is skipped without failing the page.
            if (auto name = textMember(model, "name").value_or(textMember(model, "model").value_or("")); !name.empty())
                ids.push_back(std::move(name));
        } else if (service == "Gemini") {
            // Only models that answer generateContent can serve a session; embedding models cannot.
            const Json* methods = findMember(model, "supportedGenerationMethods");
            // A model is dropped only when its methods are listed and lack generateContent; one
            // without such a list is kept.
            if (methods && methods->is_array() &&
                std::find(methods->begin(), methods->end(), Json("generateContent")) == methods->end())
                continue;
            std::string name = textMember(model, "name").value_or("");
            // Gemini's ids carry a resource prefix of 7 characters: "models/abc" is listed as
            // "abc".
            if (name.starts_with("models/")) name.erase(0, 7);
            if (!name.empty()) ids.push_back(std::move(name));
        } else if (auto id = textMember(model, "id"); id && !id->empty()) {
            ids.push_back(std::move(*id));
        }
    }
    if (service == "Gemini") return textMember(reply, "nextPageToken").value_or("");
    if (service == "Claude") {
        const Json* more = findMember(reply, "has_more");
        // Claude's last_id counts as a token only while has_more is true; otherwise the empty
        // result ends the paging in listModels.
        if (more && more->is_boolean() && more->get<bool>()) return textMember(reply, "last_id").value_or("");
    }
    return "";
}

asio::awaitable<Json> fetchPage(ListRequest list, CancelSignal signal) {
    const std::string url = withoutQuery(list.http.url);
    // Built from the finished request, so it knows the header values as well as the configured
    // key; httpFetch below gets a copy of list.http.
    const KeyMask keys(list.http, list.apiKey);
    auto executor = co_await asio::this_coro::executor;
    std::optional<HttpResponse> response;
    std::string failure;
    try {
        response.emplace(co_await httpFetch(executor, list.http, signal));
    } catch (const Error& error) {
        // A cancellation goes on unchanged, so that callers can still tell it from a failed
        // connection.
        if (error.isAbort()) throw;
        failure = keys.apply(error.message());
    }
    if (!response) throw Error("Keine Verbindung zu " + url + ": " + failure);
    const int status = response->status();
    // Only services that take a key get this text; for the others a 401 or 403 falls through to
    // the general error below. findService gets a name that listModels has already checked.
    if ((status == 401 || status == 403) && settings::findService(list.service)->takesKey())
        throw Error("Der API-Key für " + list.service + " wurde abgelehnt (HTTP " + std::to_string(status) +
                    "). Bitte den Key prüfen.");
    if (!response->ok()) {
        // The error body is still unread at this point, so apiErrorText gets the open response
        // together with the mask.
        std::string text = co_await apiErrorText(list.service, *response, keys);
        throw Error("Die Modellliste kam nicht: " + text);
    }
    const std::string body = co_await response->text();
    auto reply = tryParseJson(body);
    if (!reply) throw Error(notAListText(url, "die Antwort ist kein JSON"));
    co_return std::move(*reply);
}

} // namespace

asio::awaitable<std::vector<std::string>> listModels(AppSettings config, std::string service, CancelSignal signal) {
    // Checked before any request is built, because the last branch of listRequest would treat an
    // unknown name as a service of OpenAI's form.
    if (!settings::isProviderName(service))
        throw Error(settings::notAProviderMessage(service));
    std::vector<std::string> ids;
    std::string page;
    for (int pages = 0; pages < kMostPages; ++pages) {
        ListRequest list = listRequest(config, service, page);
        // Taken before the list is moved into fetchPage, since readPage needs the address for its
        // own error text.
        const std::string url = withoutQuery(list.http.url);
        auto fetch = fetchPage(std::move(list), signal);
        const Json reply = co_await std::move(fetch);
        const std::string next = readPage(service, reply, url, ids);
        // A token equal to the one just used would fetch the same page again. When the page bound
        // ends the loop instead, the ids read so far are kept.
        if (next.empty() || next == page) break;
        page = next;
    }
    // std::unique removes only neighbouring repeats, so the sort has to come first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) throw Error(service + " meldet keine Modelle.");
    co_return ids;
}

} // namespace korrin::providers
