/*
 * Selects a path in the desktop's file manager through an asynchronous ShowItems call on the
 * session bus. When the bus cannot be reached, or the call fails, it opens the item's parent
 * folder through the OpenFolder callback instead. A heap-allocated PendingReveal carries the
 * folder and callback to the reply handler, which frees it.
 */
#include "Views/FileRevealer.h"

#include <gio/gio.h>

#include "Stores/DesktopLauncher.h"

namespace stagora {

namespace {

// Lives from the call until its reply handler runs, which deletes it on both success and failure.
struct PendingReveal {
    std::filesystem::path folder;
    FileRevealer::OpenFolder openFolder;
};

void showItemsAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingReveal*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
    } else {
        // No file manager on the bus: the containing folder is the next best thing.
        if (error) g_error_free(error);
        // Any failed reply, including a timeout, leads to the same folder fallback; the error's
        // details are dropped.
        pending->openFolder(FileRevealer::uri(pending->folder));
    }
    delete pending;
}

}  // namespace

std::string FileRevealer::uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* text = g_file_get_uri(file);
    std::string result(text ? text : "");
    g_free(text);
    g_object_unref(file);
    return result;
}

FileRevealer::OpenFolder FileRevealer::defaultFolderOpener() {
    return [](const std::string& uri) { return DesktopLauncher::openURI(uri); };
}

void FileRevealer::reveal(const std::filesystem::path& item, OpenFolder openFolder) {
    // The folder is the item's parent, so the fallback shows the item among its siblings.
    auto* pending = new PendingReveal{item.parent_path(), std::move(openFolder)};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        // Without a session bus the fallback runs at once and the pending data is freed here,
        // because no reply handler will run.
        pending->openFolder(uri(pending->folder));
        delete pending;
        return;
    }
    const std::string itemURI = uri(item);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", itemURI.c_str());
    // ShowItems takes an array of URIs and a startup id; here the array holds just the item, and
    // the id is left empty.
    GVariant* parameters = g_variant_new("(ass)", &uris, "");
    // Ownership of pending passes to showItemsAnswered, which gets the reply or an error after at
    // most 5000 ms.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           5000, nullptr, showItemsAnswered, pending);
    g_object_unref(bus);
}

}  // namespace stagora
