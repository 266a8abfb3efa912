/* The yardstick for the desktop window: the smallest WebKitGTK 4.1 window that loads a one-line
 * page and reports its first paint the way Korrin's page does (two animation frames after the
 * page is ready, through a script message). Prints "first paint N ms after the process started".
 * Built and run by bench/window_compare.sh. */

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* kPage =
    "<body style=\"background:#0d0d0f;color:#fff\" onload=\"requestAnimationFrame(()=>requestAnimationFrame("
    "()=>webkit.messageHandlers.painted.postMessage(0)))\">Korrin</body>";

/* Milliseconds since the process was started, from /proc (field 22: start time in clock ticks
 * since boot) and CLOCK_BOOTTIME, as Korrin measures it. */
static double since_start(void) {
    char text[4096];
    FILE* stat = fopen("/proc/self/stat", "r");
    if (!stat) return 0;
    size_t size = fread(text, 1, sizeof text - 1, stat);
    fclose(stat);
    text[size] = '\0';
    char* field = strrchr(text, ')');
    if (!field) return 0;
    field += 2;
    unsigned long long start = 0;
    for (int index = 3; index <= 22 && field; ++index) {
        if (index == 22) sscanf(field, "%llu", &start);
        field = strchr(field, ' ');
        if (field) ++field;
    }
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6 -
           (double)start * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

static void on_painted(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
    printf("first paint %.0f ms after the process started\n", since_start());
    fflush(stdout);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(manager, "painted");
    g_signal_connect(manager, "script-message-received::painted", G_CALLBACK(on_painted), NULL);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
