#include "Stores/DesktopLauncher.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include "Platform/AdoptedChildReaper.h"

namespace stagora {

namespace {

// Runs in the handler's process between fork and exec: only async-signal-safe calls.
void enterSessionOfItsOwn(gpointer) { (void)::setsid(); }

void handOver(GDesktopAppInfo*, GPid pid, gpointer) {
    if (auto reaper = AdoptedChildReaper::installed()) reaper->adopt(pid);
}

// The desktop's default handler of `uri`: the one of its scheme, else the one of its file type.
GAppInfo* defaultHandler(const std::string& uri) {
    GAppInfo* handler = nullptr;
    if (gchar* scheme = g_uri_parse_scheme(uri.c_str())) {
        if (scheme[0] != '\0') handler = g_app_info_get_default_for_uri_scheme(scheme);
        g_free(scheme);
    }
    if (!handler) {
        GFile* file = g_file_new_for_uri(uri.c_str());
        handler = g_file_query_default_handler(file, nullptr, nullptr);
        g_object_unref(file);
    }
    return handler;
}

}  // namespace

bool DesktopLauncher::openURI(const std::string& uri) {
    GAppInfo* handler = defaultHandler(uri);
    if (!handler) return false;
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    GError* error = nullptr;
    gboolean opened;
    if (G_IS_DESKTOP_APP_INFO(handler)) {
        // GLib starts the handler through an intermediate child that exits at once; the pid
        // reported is the handler's own, by then an orphan of ours.
        opened = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), &uris, nullptr, G_SPAWN_SEARCH_PATH,
                                                           enterSessionOfItsOwn, nullptr, handOver, nullptr, &error);
    } else {
        opened = g_app_info_launch_uris(handler, &uris, nullptr, &error);
    }
    g_clear_error(&error);
    g_object_unref(handler);
    return opened != FALSE;
}

}  // namespace stagora
