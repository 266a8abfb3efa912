/* Takes a screenshot of the whole X display and tells whether it shows something: the desktop
 * smoke test uses it to see that the window painted the page, and that a change (a panel over the
 * window) has reached the screen.
 * Usage: screen_probe OUT.png
 *   Prints the share of pixels that differ from the most common colour, and exits 0 when the
 *   picture holds at least MIN_COLOURS colours and some pixels besides the background, 1 when it
 *   is blank, 2 when no screenshot could be taken.
 * Usage: screen_probe OUT.png BEFORE.png MIN_SHARE
 *   Prints the share of pixels that differ from the earlier screenshot BEFORE.png, and exits 0
 *   when it is at least MIN_SHARE (0 to 1), 1 when it is less, 2 when no comparison was possible. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MIN_COLOURS 8
#define BUCKETS 4096

/* The share of pixels whose colour differs between two screenshots of the same size. */
static int compare(GdkPixbuf* shot, const char* beforePath, const char* minShareText) {
    GError* error = NULL;
    GdkPixbuf* before = gdk_pixbuf_new_from_file(beforePath, &error);
    if (!before) {
        fprintf(stderr, "screen_probe: cannot read %s: %s\n", beforePath, error->message);
        return 2;
    }
    int width = gdk_pixbuf_get_width(shot);
    int height = gdk_pixbuf_get_height(shot);
    if (gdk_pixbuf_get_width(before) != width || gdk_pixbuf_get_height(before) != height) {
        fprintf(stderr, "screen_probe: %s is not %dx%d\n", beforePath, width, height);
        return 2;
    }
    const guchar* now = gdk_pixbuf_get_pixels(shot);
    const guchar* then = gdk_pixbuf_get_pixels(before);
    int strideNow = gdk_pixbuf_get_rowstride(shot);
    int strideThen = gdk_pixbuf_get_rowstride(before);
    int channelsNow = gdk_pixbuf_get_n_channels(shot);
    int channelsThen = gdk_pixbuf_get_n_channels(before);
    unsigned long changed = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* a = now + (size_t)y * (size_t)strideNow + x * channelsNow;
            const guchar* b = then + (size_t)y * (size_t)strideThen + x * channelsThen;
            if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++changed;
        }
    }
    g_object_unref(before);
    double share = (double)changed / ((double)width * (double)height);
    double minShare = atof(minShareText);
    printf("screen_probe: %.4f of the pixels differ from %s\n", share, beforePath);
    return share >= minShare ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: screen_probe OUT.png [BEFORE.png MIN_SHARE]\n");
        return 2;
    }
    if (!gtk_init_check(NULL, NULL)) {
        fprintf(stderr, "screen_probe: no display\n");
        return 2;
    }
    GdkWindow* root = gdk_get_default_root_window();
    int width = gdk_window_get_width(root);
    int height = gdk_window_get_height(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    if (!shot) {
        fprintf(stderr, "screen_probe: the screenshot failed\n");
        return 2;
    }
    GError* error = NULL;
    if (!gdk_pixbuf_save(shot, argv[1], "png", &error, NULL)) {
        fprintf(stderr, "screen_probe: cannot save %s: %s\n", argv[1], error->message);
        return 2;
    }
    if (argc == 4) {
        int status = compare(shot, argv[2], argv[3]);
        g_object_unref(shot);
        return status;
    }

    /* Colours reduced to 4 bits per channel are enough to tell a page from an empty screen. */
    static unsigned long counts[BUCKETS];
    memset(counts, 0, sizeof counts);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot);
    int channels = gdk_pixbuf_get_n_channels(shot);
    for (int y = 0; y < height; ++y) {
        const guchar* row = pixels + (size_t)y * (size_t)stride;
        for (int x = 0; x < width; ++x) {
            const guchar* p = row + x * channels;
            counts[((p[0] >> 4) << 8) | ((p[1] >> 4) << 4) | (p[2] >> 4)]++;
        }
    }
    unsigned long most = 0;
    int colours = 0;
    for (int i = 0; i < BUCKETS; ++i) {
        if (counts[i] > 0) ++colours;
        if (counts[i] > most) most = counts[i];
    }
    unsigned long total = (unsigned long)width * (unsigned long)height;
    double others = total > 0 ? (double)(total - most) / (double)total : 0.0;
    printf("screen_probe: %dx%d, %d colours, %.4f of the pixels differ from the most common one\n", width, height,
           colours, others);
    g_object_unref(shot);
    return colours >= MIN_COLOURS && others > 0.0005 ? 0 : 1;
}
