/*
 * Runs the desktop window: a GTK application whose single WebKit view shows the page embedded in
 * the program. The page is loaded over a custom URI scheme, its requests arrive as script messages
 * and go to the runtime's bridge, and answers and events travel back as values or scripts. GTK and
 * WebKit objects are used on the GTK thread, while command handlers run as coroutines on the
 * engine's executor; postToUi and onUi carry work between the two. One Desktop object, living in
 * the frame of runDesktop, holds the state that signal handlers and commands share. The start has
 * a fixed order: the assets are checked, the runtime is created, the commands are registered, and
 * then the GTK loop delivers "startup" before "activate".
 */
#include "host/desktop_app.h"

#include "core/durable_file.h"
#include "core/error.h"
#include "core/log.h"
#include "core/one_shot.h"
#include "core/paths.h"
#include "host/command_registry.h"
#include "host/display.h"
#include "host/embedded_assets.h"
#include "host/host_runtime.h"
#include "host/host_texts.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <set>

namespace korrin::host {
namespace {

// Must stay the scheme part of kPageOrigin: onStartup registers this name with WebKit, while
// serveAsset and onDecidePolicy compare against the origin. kMessageHandler has the same text but
// is independent of it; it names the script message handler.
constexpr const char* kScheme = "korrin";
constexpr const char* kPageOrigin = "korrin://app";
constexpr const char* kMessageHandler = "korrin";
constexpr int kWidth = 1400;
constexpr int kHeight = 900;
constexpr int kMinWidth = 1000;
constexpr int kMinHeight = 700;
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// The window's fixed configuration, checked once before GTK starts: identity, size and the page.
struct DesktopContext {
    // The address onActivate loads first: the page origin, a slash and kPagePath.
    std::string startUri;
};

// Throws Error when the page is absent, and lets whatever decompressAsset throws pass through; the
// thread body in buildContextOnLargeStack catches both.
DesktopContext buildContext() {
    const auto* page = findAsset(kPagePath);
    // The results are thrown away, since serveAsset decompresses again for each request; this pass
    // over all assets exists just to bring a failure forward.
    if (!page) throw Error(std::string("the embedded page has no ") + kPagePath);
    // A bundle that does not decompress would show an empty window; fail before it opens.
    for (const auto& asset : embeddedAssets()) decompressAsset(asset);
    return DesktopContext{std::string(kPageOrigin) + "/" + kPagePath};
}

// Builds the context on its own thread with an 8 MiB stack and waits for it. Exits the process
// with status 101 when that fails, as a failed start of the window must not go unnoticed.
DesktopContext buildContextOnLargeStack() {
    // Shared with the thread by address. It can live in this frame because pthread_join below ends
    // the thread's use of it before the function returns.
    struct Job {
        DesktopContext context;
        std::exception_ptr failure;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackSize);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer pthread_create expects, so
    // the job comes in through the void pointer. An exception leaving a thread's start function
    // would terminate the process, so it is stored and reported after the join.
    auto body = [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
            job->context = buildContext();
        } catch (...) {
            job->failure = std::current_exception();
        }
        return nullptr;
    };
    const int created = pthread_create(&thread, &attributes, body, &job);
    // The attributes are read while the thread is created, so they can be destroyed at once,
    // whether or not the creation worked.
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::cerr << kThreadFailure << '\n';
        std::exit(101);
    }
    // Besides waiting, the join makes the thread's writes to the job visible here, so context and
    // failure need no lock.
    pthread_join(thread, nullptr);
    if (job.failure) {
        std::cerr << "korrin: building the window's configuration failed: " << errorMessage(job.failure) << '\n';
        std::exit(101);
    }
    return job.context;
}

// Runs the function on the GTK thread with the next turn of its main loop.
void postToUi(std::function<void()> work) {
    // The function moves to the heap because the caller returns before it runs. GLib calls the
    // destroy notification once the source is gone, which deletes the function after its single
    // run. The default priority places it ahead of GTK's idle work, and sources of equal priority
    // are served in the order they were added, so events keep their order. An exception must not
    // leave the function, as it would unwind through GLib's C frames; onUi catches for that
    // reason.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs the function on the GTK thread and resumes the engine coroutine with its result. Callers
// pass a named std::function: GCC 12 destroys a temporary argument of a coroutine call inside
// co_await twice.
asio::awaitable<Json> onUi(std::function<Json()> work) {
    // Taken before the switch to the GTK thread, so that the result can be posted back to the
    // executor this coroutine runs on.
    auto executor = co_await asio::this_coro::executor;
    // Carries either the value or the exception across the threads. It is shared because the
    // posted lambda and the waiting coroutine both hold it for a time.
    struct Outcome {
        Json value;
        std::exception_ptr failure;
    };
    OneShot<std::shared_ptr<Outcome>> done(executor);
    auto resolve = done.resolver();
    // The work runs on the GTK thread, but resolve is called from a handler on the coroutine's own
    // executor, so the OneShot is not touched from the GTK thread.
    postToUi([work = std::move(work), resolve, executor] {
        auto outcome = std::make_shared<Outcome>();
        try {
            outcome->value = work();
        } catch (...) {
            outcome->failure = std::current_exception();
        }
        asio::post(executor, [resolve, outcome] { resolve(outcome); });
    });
    auto outcome = co_await done.wait();
    // Rethrown on the engine's side, so an Error thrown inside a dialog or window job reaches the
    // command as if the work had run in place.
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    co_return outcome->value;
}

// Takes over a string that GLib allocated and frees it. Null becomes the empty string, and g_free
// accepts null. Do not pass text that GTK or WebKit still owns.
std::string takeString(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Links the page may hand to the system: web pages, mail and phone addresses.
bool isExternalLink(std::string_view uri) {
    return startsWith(uri, "http://") || startsWith(uri, "https://") || startsWith(uri, "mailto:") ||
           startsWith(uri, "tel:");
}

// What the signal handlers and the desktop commands share. The handlers receive its address as
// user data, so it must stay in place while the GTK loop runs. window and view are set in
// onActivate and become null when the window is destroyed; as both happen on the GTK thread, code
// there can test them without a lock.
struct Desktop {
    explicit Desktop(HostRuntime& runtime) : runtime(runtime) {}

    HostRuntime& runtime;
    DesktopContext context;
    GtkApplication* application = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // The web engine with its data in Korrin's own folders.
    WebKitWebContext* webContext = nullptr;
    // The event hub's handle for this window, given back in the "destroy" handler.
    std::uint64_t subscription = 0;
    // Set at the end of onActivate and not reset when the window closes, so runDesktop can tell a
    // normal end from a window that did not come up.
    bool started = false;
    std::string failure;

    // Paths the user chose in a save dialog of this run; only these may be written by the page.
    std::mutex grantedMutex;
    // Filled by "dialog.save" on the GTK thread and looked up by "file.writeTextFile" on the
    // thread that runs the commands, hence the mutex. Paths are compared as exact strings: a grant
    // for "/home/u/a.md" does not cover "/home/u/./a.md".
    std::set<std::string> grantedPaths;

    void emitHelp() { runtime.events().emit(kHelpEvent, nullptr); }

    void deliverEvent(const std::string& message) {
        // An event posted before the window was destroyed can still arrive here afterwards, when
        // the view is already null.
        if (!view) return;
        // The message is placed in the script unquoted, so it must itself be a JavaScript
        // expression, such as JSON text. The test in front of the call drops the event quietly
        // while the page has not yet defined its receiver.
        const auto script = "window.__korrinEvent && window.__korrinEvent(" + message + ");";
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
};

// --- the custom scheme ------------------------------------------------------------------------

void serveAsset(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = startsWith(uri, std::string(kPageOrigin) + "/") && path ? findAsset(path) : nullptr;
    if (!asset) {
        log::warning("Host", "no embedded file for " + uri);
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri.c_str());
        // WebKit keeps its own copy of the error, so ours is freed on both failing paths. The
        // request has to be finished on every path, or the page would wait for the load for ever.
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string data;
    try {
        data = decompressAsset(*asset);
    } catch (const Error& e) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", e.message().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Read before the string is moved from, because its size is unspecified afterwards.
    const auto size = static_cast<gint64>(data.size());
    auto* buffer = new std::string(std::move(data));
    // The bytes point into the heap string without copying it. The stream holds a reference to the
    // bytes, so the string is deleted when WebKit has let go of the stream and not when this
    // function returns.
    GBytes* bytes = g_bytes_new_with_free_func(buffer->data(), buffer->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, buffer);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    std::string contentType = asset->contentType;
    // The response wants the bare media type: "text/html; charset=utf-8" becomes "text/html".
    // Without a semicolon find returns npos and substr keeps the whole text. The full value,
    // parameters included, goes into the Content-Type header below.
    contentType = contentType.substr(0, contentType.find(';'));
    webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Type", asset->contentType);
    // Takes ownership of the headers, which is why they are missing from the releases below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --- page requests ----------------------------------------------------------------------------

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    // Starts one request of the page. The text goes to the bridge, and the answer may come later
    // and from another thread; postToUi brings it back to the GTK thread, where the JavaScript
    // value is made. Returning TRUE tells WebKit that the reply is taken care of here, even when
    // it has not been sent yet.
    auto* desktop = static_cast<Desktop*>(data);
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "bridge request: must be JSON text");
        return TRUE;
    }
    auto text = takeString(jsc_value_to_string(value));
    // The reply and the JavaScript context must outlive this handler, since the bridge may answer
    // after it has returned. Both references are released in the posted lambda once the answer is
    // delivered, so the bridge must call back exactly once per request.
    webkit_script_message_reply_ref(reply);
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    desktop->runtime.bridge().handle(std::move(text), [reply, context](std::string response) {
        postToUi([reply, context, response = std::move(response)] {
            JSCValue* answer = jsc_value_new_string(context, response.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            g_object_unref(context);
            webkit_script_message_reply_unref(reply);
        });
    });
    return TRUE;
}

// --- navigation -------------------------------------------------------------------------------

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* desktop = static_cast<Desktop*>(data);
    // FALSE leaves responses to WebKit's default handling. This has to come before the cast below,
    // because a response decision is not a navigation decision and has no navigation action.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A link with target "_blank": to the system's browser when it is a web, mail or phone
        // address clicked with the primary button and without Alt or Command; never a new view.
        const auto modifiers = webkit_navigation_action_get_modifiers(action);
        // WebKit reports button 0 when no mouse click caused the navigation, so a window opened by
        // a script or from the keyboard fails this test and opens nothing. Button 1 with Alt held
        // fails the second half.
        const bool plainClick = webkit_navigation_action_get_mouse_button(action) == 1 &&
                                (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) == 0;
        if (plainClick && isExternalLink(uri)) {
            GError* error = nullptr;
            if (!gtk_show_uri_on_window(desktop->window, uri.c_str(), GDK_CURRENT_TIME, &error)) {
                log::warning("Host", std::string("opening a link failed: ") + (error ? error->message : "unknown"));
                if (error) g_error_free(error);
            }
        }
        // Ignored in every case, also after the link went to the system, so that WebKit does not
        // go on to ask for a new view.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (startsWith(uri, std::string(kPageOrigin) + "/")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    log::warning("Host", "refused to navigate the window away from the page");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// --- commands of the desktop ------------------------------------------------------------------

void addFilters(GtkFileChooser* chooser, const Json& filters) {
    for (const auto& filter : filters) {
        // The new filter has a floating reference that the chooser takes over, so nothing is
        // released here. An extension comes without its dot: "md" becomes the pattern "*.md".
        // Entries that are not strings are skipped.
        GtkFileFilter* fileFilter = gtk_file_filter_new();
        gtk_file_filter_set_name(fileFilter, filter.value("name", "").c_str());
        for (const auto& extension : filter.value("extensions", Json::array()))
            if (extension.is_string())
                gtk_file_filter_add_pattern(fileFilter, ("*." + extension.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, fileFilter);
    }
}

// Gives the fallback when the argument is absent and also when it has another type, so callers
// need no check of their own.
std::string optionalString(const Json& args, const char* name, const char* fallback = "") {
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Registers what the page can ask of the window, the dialogs and chosen files. Window and dialog
// commands pass a job to onUi and suspend until the GTK thread has run it; "file.writeTextFile"
// uses no GTK and does its work directly in the handler.
void registerDesktopCommands(Desktop& desktop, CommandRegistry& commands) {
    auto windowCommand = [&](const char* name, void (*operation)(GtkWindow*)) {
        commands.addAsync(name, {}, [&desktop, operation](Json) -> asio::awaitable<Json> {
            std::function<Json()> job = [&desktop, operation] {
                // Tested on the GTK thread and not when the command arrives, because the window
                // can be destroyed between the two.
                if (desktop.window) operation(desktop.window);
                return Json(nullptr);
            };
            co_return co_await onUi(std::move(job));
        });
    };
    windowCommand("window.close", [](GtkWindow* window) { gtk_window_close(window); });
    windowCommand("window.minimize", [](GtkWindow* window) { gtk_window_iconify(window); });
    windowCommand("window.toggleMaximize", [](GtkWindow* window) {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
    });
    windowCommand("window.startDragging", [](GtkWindow* window) {
        // The page asks on a primary-button press in its drag region; the window manager moves the
        // window from where the pointer is now until the button is released.
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
        gint x = 0;
        gint y = 0;
        // Gives the position relative to the screen, not to the window, which is what the move
        // below expects. The 1 passed there is the primary button, whose release ends the drag.
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    });
    commands.addAsync("window.isMaximized", {}, [&desktop](Json) -> asio::awaitable<Json> {
        std::function<Json()> job = [&desktop] { return Json(desktop.window && gtk_window_is_maximized(desktop.window)); };
        co_return co_await onUi(std::move(job));
    });

    commands.addAsync("dialog.open", {{"title", ArgType::String, Presence::Optional},
                                      {"directory", ArgType::Boolean, Presence::Optional}},
                      [&desktop](Json args) -> asio::awaitable<Json> {
                          std::function<Json()> job = [&desktop, args] {
                              const bool directory = args.value("directory", false);
                              GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                                  optionalString(args, "title").c_str(), desktop.window,
                                  directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  nullptr, nullptr);
                              // Stays null when the user cancels, which is how the page tells a
                              // cancelled dialog from a chosen path.
                              Json result = nullptr;
                              // Runs a nested main loop until the dialog closes. Work posted with
                              // postToUi, such as events and answers for the page, therefore still
                              // runs while the dialog is open, and only the coroutine of this
                              // command waits.
                              if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT)
                                  result = takeString(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
                              g_object_unref(dialog);
                              return result;
                          };
                          co_return co_await onUi(std::move(job));
                      });

    commands.addAsync("dialog.save", {{"title", ArgType::String, Presence::Optional},
                                      {"defaultPath", ArgType::String, Presence::Optional},
                                      {"filters", ArgType::Array, Presence::Optional}},
                      [&desktop](Json args) -> asio::awaitable<Json> {
                          std::function<Json()> job = [&desktop, args] {
                              GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                                  optionalString(args, "title").c_str(), desktop.window, GTK_FILE_CHOOSER_ACTION_SAVE,
                                  nullptr, nullptr);
                              auto* chooser = GTK_FILE_CHOOSER(dialog);
                              gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
                              // Split into folder and name, each set only when present:
                              // "/home/u/notes.md" gives "/home/u" and "notes.md", "notes.md"
                              // gives just the name, and "/home/u/" just the folder.
                              const std::filesystem::path defaultPath = optionalString(args, "defaultPath");
                              if (defaultPath.has_parent_path())
                                  gtk_file_chooser_set_current_folder(chooser, defaultPath.parent_path().c_str());
                              if (defaultPath.has_filename())
                                  gtk_file_chooser_set_current_name(chooser, defaultPath.filename().c_str());
                              if (args.contains("filters") && args["filters"].is_array()) addFilters(chooser, args["filters"]);
                              Json result = nullptr;
                              if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                                  auto path = takeString(gtk_file_chooser_get_filename(chooser));
                                  // The grant is recorded before the path is returned, so the page
                                  // can write to it as soon as it has the answer. The page must
                                  // send back this exact string.
                                  std::lock_guard lock(desktop.grantedMutex);
                                  desktop.grantedPaths.insert(path);
                                  result = path;
                              }
                              g_object_unref(dialog);
                              return result;
                          };
                          co_return co_await onUi(std::move(job));
                      });

    commands.addAsync("dialog.ask", {{"message", ArgType::String}, {"title", ArgType::String, Presence::Optional}},
                      [&desktop](Json args) -> asio::awaitable<Json> {
                          std::function<Json()> job = [&desktop, args] {
                              // The message is passed as an argument to "%s", so a percent sign in
                              // it is shown as it is and not read as a format.
                              GtkWidget* dialog = gtk_message_dialog_new(desktop.window, GTK_DIALOG_MODAL,
                                                                         GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s",
                                                                         args.at("message").get<std::string>().c_str());
                              gtk_window_set_title(GTK_WINDOW(dialog), optionalString(args, "title", kProductName).c_str());
                              // Closing the dialog without choosing a button gives another
                              // response code and so counts as no.
                              const bool yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_YES;
                              gtk_widget_destroy(dialog);
                              return Json(yes);
                          };
                          co_return co_await onUi(std::move(job));
                      });

    commands.add("file.writeTextFile", {{"path", ArgType::String}, {"contents", ArgType::String}},
                 [&desktop](const Json& args) {
                     const auto path = args.at("path").get<std::string>();
                     {
                         // Held for the lookup alone, so a slow disk write does not block the GTK
                         // thread when a save dialog wants to add its path. A grant is not used
                         // up: the same path may be written again during this run.
                         std::lock_guard lock(desktop.grantedMutex);
                         if (!desktop.grantedPaths.contains(path))
                             throw Error(pathNotChosenMessage(path));
                     }
                     try {
                         // Blocks until the write is done. An Error is thrown again with the
                         // command's name in front, so the page's message says which command
                         // failed.
                         writeFileDurably(path, args.at("contents").get<std::string>());
                     } catch (const Error& e) {
                         throw Error("file.writeTextFile: " + e.message());
                     }
                     return Json(nullptr);
                 });
}

// --- menu and window --------------------------------------------------------------------------

void runEditingCommand(Desktop& desktop, const char* command) {
    if (desktop.view) webkit_web_view_execute_editing_command(desktop.view, command);
}

// Adds the actions and the menu bar that refers to them by name. An action registered here as
// "undo" is addressed as "app.undo" in menus and accelerators, so an entry and its menu item have
// to be renamed together.
void installMenu(Desktop& desktop) {
    static const GActionEntry entries[] = {
        {"about", [](GSimpleAction*, GVariant*, gpointer data) {
             auto* desktop = static_cast<Desktop*>(data);
             gtk_show_about_dialog(desktop->window, "program-name", kProductName, "version", kVersion, "title",
                                   kAboutItemLabel, nullptr);
         }, nullptr, nullptr, nullptr, {}},
        {"quit", [](GSimpleAction*, GVariant*, gpointer data) {
             g_application_quit(G_APPLICATION(static_cast<Desktop*>(data)->application));
         }, nullptr, nullptr, nullptr, {}},
        {"undo", [](GSimpleAction*, GVariant*, gpointer data) { runEditingCommand(*static_cast<Desktop*>(data), WEBKIT_EDITING_COMMAND_UNDO); }, nullptr, nullptr, nullptr, {}},
        {"redo", [](GSimpleAction*, GVariant*, gpointer data) { runEditingCommand(*static_cast<Desktop*>(data), WEBKIT_EDITING_COMMAND_REDO); }, nullptr, nullptr, nullptr, {}},
        {"cut", [](GSimpleAction*, GVariant*, gpointer data) { runEditingCommand(*static_cast<Desktop*>(data), WEBKIT_EDITING_COMMAND_CUT); }, nullptr, nullptr, nullptr, {}},
        {"copy", [](GSimpleAction*, GVariant*, gpointer data) { runEditingCommand(*static_cast<Desktop*>(data), WEBKIT_EDITING_COMMAND_COPY); }, nullptr, nullptr, nullptr, {}},
        {"paste", [](GSimpleAction*, GVariant*, gpointer data) { runEditingCommand(*static_cast<Desktop*>(data), WEBKIT_EDITING_COMMAND_PASTE); }, nullptr, nullptr, nullptr, {}},
        {"select-all", [](GSimpleAction*, GVariant*, gpointer data) { runEditingCommand(*static_cast<Desktop*>(data), WEBKIT_EDITING_COMMAND_SELECT_ALL); }, nullptr, nullptr, nullptr, {}},
        {kHelpItemId, [](GSimpleAction*, GVariant*, gpointer data) { static_cast<Desktop*>(data)->emitHelp(); }, nullptr, nullptr, nullptr, {}},
    };
    // Passes the Desktop as user data to all the entries, whose lambdas have no captures and cast
    // it back.
    g_action_map_add_action_entries(G_ACTION_MAP(desktop.application), entries, G_N_ELEMENTS(entries), &desktop);

    auto section = [](std::initializer_list<std::pair<const char*, const char*>> items) {
        GMenu* menu = g_menu_new();
        for (const auto& [label, action] : items) g_menu_append(menu, label, action);
        return menu;
    };
    // Takes over the references to its sections: the menu holds its own after appending, so the
    // caller's is dropped here and the sections can be created in place in the calls below.
    auto submenu = [](std::initializer_list<GMenu*> sections) {
        GMenu* menu = g_menu_new();
        for (GMenu* part : sections) {
            g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
            g_object_unref(part);
        }
        return menu;
    };
    const std::string helpAction = std::string("app.") + kHelpItemId;
    GMenu* appMenu = submenu({section({{kAboutItemLabel, "app.about"}}), section({{"Quit", "app.quit"}})});
    GMenu* editMenu = submenu({section({{"Undo", "app.undo"}, {"Redo", "app.redo"}}),
                               section({{"Cut", "app.cut"}, {"Copy", "app.copy"}, {"Paste", "app.paste"},
                                        {"Select All", "app.select-all"}})});
    GMenu* helpMenu = submenu({section({{kHelpItemLabel, helpAction.c_str()}})});
    GMenu* menubar = g_menu_new();
    g_menu_append_submenu(menubar, kProductName, G_MENU_MODEL(appMenu));
    g_menu_append_submenu(menubar, kEditMenuLabel, G_MENU_MODEL(editMenu));
    g_menu_append_submenu(menubar, kHelpMenuLabel, G_MENU_MODEL(helpMenu));
    // The application keeps its own reference to the menu bar, and the bar keeps the submenus, so
    // the local references can all be dropped.
    gtk_application_set_menubar(desktop.application, G_MENU_MODEL(menubar));
    g_object_unref(appMenu);
    g_object_unref(editMenu);
    g_object_unref(helpMenu);
    g_object_unref(menubar);

    // Where the desktop shows no global menu, the window has no menu bar (it has no title bar
    // either), so F1 is the way to the help.
    gboolean shellShowsMenubar = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-shell-shows-menubar", &shellShowsMenubar, nullptr);
    if (!shellShowsMenubar) {
        // The list of accelerators ends with a null pointer, which GTK needs to find its end.
        const char* accels[] = {"F1", nullptr};
        gtk_application_set_accels_for_action(desktop.application, helpAction.c_str(), accels);
    }
}

// Runs once, before the first "activate". The web context and its scheme have to be ready by then,
// because onActivate creates the view with this context and loads a "korrin" address at once.
void onStartup(GApplication*, gpointer data) {
    auto* desktop = static_cast<Desktop*>(data);
    // The engine's caches and storage go below Korrin's app-data and cache folders, where the
    // user finds (and removes) everything else, not into folders named after the program.
    const std::string dataFolder = (paths::appDataDir() / "webkit").string();
    const std::string cacheFolder = (paths::cacheDir() / "webkit").string();
    WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new(
        "base-data-directory", dataFolder.c_str(), "base-cache-directory", cacheFolder.c_str(), nullptr);
    desktop->webContext = webkit_web_context_new_with_website_data_manager(dataManager);
    g_object_unref(dataManager);
    WebKitWebContext* context = desktop->webContext;
    webkit_web_context_register_uri_scheme(context, kScheme, serveAsset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Both settings concern how WebKit treats the scheme: as secure, so its resources are not held
    // to be mixed content, and as one that cross-origin requests may address, which loads made in
    // CORS mode need.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    installMenu(*desktop);
}

// Builds the window and its view, connects the handlers, subscribes to events and then loads the
// page. A further activation while the window exists just brings it to the front.
void onActivate(GApplication*, gpointer data) {
    auto* desktop = static_cast<Desktop*>(data);
    if (desktop->window) {
        gtk_window_present(desktop->window);
        return;
    }
    GtkWidget* window = gtk_application_window_new(desktop->application);
    desktop->window = GTK_WINDOW(window);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_window_set_title(desktop->window, kWindowTitle);
    // The installed icon of the launcher entry (hicolor theme), where the package put it.
    gtk_window_set_icon_name(desktop->window, "app.korrin.desktop");
    gtk_window_set_role(desktop->window, kWindowLabel);
    gtk_window_set_default_size(desktop->window, kWidth, kHeight);
    // No native title bar, but still GTK's resize borders and, under a compositor, its shadow: an
    // empty client-side title bar keeps the client-side frame (which an undecorated window loses)
    // while the page draws its own bar.
    GtkWidget* emptyTitleBar = gtk_event_box_new();
    gtk_widget_set_name(emptyTitleBar, "korrin-empty-titlebar");
    gtk_window_set_titlebar(desktop->window, emptyTitleBar);
    // Without a compositor GTK draws a solid frame instead of the shadow, in the light theme's
    // colours; draw it in the page's dark colours instead (the frame stays the resize border).
    GtkCssProvider* frameStyle = gtk_css_provider_new();
    gtk_css_provider_load_from_data(frameStyle,
                                    ".solid-csd decoration { border-color: #2a2a2d; background-color: #111113;"
                                    " box-shadow: none; }"
                                    " #korrin-empty-titlebar { min-height: 0; padding: 0; border: none;"
                                    " box-shadow: none; background: #111113; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(frameStyle),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(frameStyle);
    gtk_window_set_resizable(desktop->window, TRUE);
    // A transparent window where a compositor can show it; the page paints its own background.
    GdkScreen* screen = gtk_widget_get_screen(window);
    // An RGBA visual alone is not enough: without a compositor the transparent parts would not be
    // blended with what lies behind. The visual has to be chosen before the window is realized, so
    // this stands ahead of showing it.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The name registered here and the detail after "::" in the signal below must agree, or the
    // page's messages reach no handler. The null world name means the page's own script world.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler, nullptr);
    g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(onScriptMessage), desktop);
    // The content manager and the web context can be given only at construction, so the view is
    // made with g_object_new and both properties instead of being set up afterwards.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, "web-context",
                                              desktop->webContext, nullptr));
    g_object_unref(manager);
    desktop->view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(desktop->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    const GdkRGBA transparent{0, 0, 0, 0};
    // Lets the window's own transparency show through wherever the page paints nothing.
    webkit_web_view_set_background_color(desktop->view, &transparent);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), desktop);
    // No second view: a page that asks for a new window gets none.
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                         log::error("Host", "the page's web process ended (reason " +
                                                std::to_string(static_cast<int>(reason)) + ")");
                     }),
                     nullptr);
    // The minimum is the page's: a size request on the view, which GTK adds the frame to (a
    // geometry hint would bound the frame and let the page shrink below it).
    gtk_widget_set_size_request(view, kMinWidth, kMinHeight);
    gtk_container_add(GTK_CONTAINER(window), view);

    // The hub may call this from another thread, so the message is copied into a posted job. The
    // event's name is not used, as just the message goes to the page.
    desktop->subscription = desktop->runtime.events().subscribe([desktop](const std::string&, const std::string& message) {
        postToUi([desktop, message] { desktop->deliverEvent(message); });
    });
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* desktop = static_cast<Desktop*>(data);
                         // Unsubscribing first stops new deliveries; jobs already posted then find
                         // the null view in deliverEvent and do nothing. Commands that arrive
                         // later see the null window.
                         desktop->runtime.events().unsubscribe(desktop->subscription);
                         desktop->view = nullptr;
                         desktop->window = nullptr;
                     }),
                     desktop);

    // Comes after the handlers are connected, so that onDecidePolicy judges this first load as
    // well and the page's first message finds its receiver.
    webkit_web_view_load_uri(desktop->view, desktop->context.startUri.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(desktop->window);
    desktop->started = true;
}

} // namespace

// Returns the reason why no window can be shown, or nothing once GTK is initialised.
// gtk_init_check reports a failure where gtk_init would end the process.
std::optional<std::string> openDisplay() {
    if (auto reason = displayUnnamed()) return reason;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!gtk_init_check(nullptr, nullptr)) {
        // Names DISPLAY when it is set and not empty, else WAYLAND_DISPLAY: with ":0" and
        // "wayland-0" the text ends in ":0". This counts on the check above having returned when
        // neither variable names a display, since a null pointer must not be appended.
        return std::string("GTK cannot open the display ") + (display && *display ? display : wayland);
    }
    return std::nullopt;
}

// Returns the exit status of the process: 0 after a normal end, 101 when the window did not open
// or the loop failed, the same status as for a failed configuration.
int runDesktop() {
    // Comes before the runtime is created: std::exit does not destroy local objects, so a failure
    // here must not leave a started runtime behind.
    const auto context = buildContextOnLargeStack();
    HostRuntime runtime(FrontEnd::Desktop);
    Desktop desktop(runtime);
    desktop.context = context;
    runtime.registerCommands([&](CommandRegistry& commands) { registerDesktopCommands(desktop, commands); });

    // Non-unique means that each start runs its own window and does not hand its activation over
    // to a process already running.
    desktop.application = gtk_application_new("app.korrin.desktop", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(desktop.application, "startup", G_CALLBACK(onStartup), &desktop);
    g_signal_connect(desktop.application, "activate", G_CALLBACK(onActivate), &desktop);
    // SIGINT and SIGTERM close the window as Quit does, so the core shuts down in order.
    auto quit = [](gpointer application) -> gboolean {
        g_application_quit(G_APPLICATION(application));
        // Keeps the source installed, so a second signal is handled in the same way. GLib calls
        // this from the main loop and not inside the signal handler, which is why it may call into
        // GTK.
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGINT, quit, desktop.application);
    g_unix_signal_add(SIGTERM, quit, desktop.application);
    // Called without the program's arguments, so GLib does not parse the command line. It returns
    // after the last window has closed or after g_application_quit.
    const int status = g_application_run(G_APPLICATION(desktop.application), 0, nullptr);
    g_object_unref(desktop.application);
    // Both parts are needed: the loop can end with status 0 although onActivate did not complete,
    // and that must count as a failed start too.
    if (!desktop.started || status != 0) {
        std::cerr << kStartFailure << ": "
                  << (desktop.started ? "the window's event loop ended with status " + std::to_string(status)
                                      : std::string("the window could not be opened"))
                  << '\n';
        return 101;
    }
    return 0;
}

} // namespace korrin::host
