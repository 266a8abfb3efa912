/* Takes a screenshot of the whole X display and tells whether it shows something: the desktop
 * smoke test uses it to see that the window painted the page. Usage: screen_probe OUT.png
 * Prints the share of pixels that differ from the most common colour, and exits 0 when the
 * picture holds at least MIN_COLOURS colours and some pixels besides the background, 1 when it
 * is blank, 2 when no screenshot could be taken. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MIN_COLOURS 8
#define BUCKETS 4096

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: screen_probe OUT.png\n");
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
