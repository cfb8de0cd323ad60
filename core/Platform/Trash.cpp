#include "Platform/Trash.h"

#include <gio/gio.h>

#include <string>

#include "Platform/TrashError.h"

namespace stagora {

void Trash::move(const std::filesystem::path& item) {
    GFile* file = g_file_new_for_path(item.c_str());
    GError* error = nullptr;
    const gboolean moved = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (moved) return;
    // GIO answers "not supported" for a file system without a Trash: a memory-backed or system
    // mount (/tmp on many machines), or one where no Trash folder can be made.
    const bool unavailable = error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_SUPPORTED;
    std::string detail = error ? error->message : "the Trash gave no reason";
    if (error) g_error_free(error);
    throw TrashError(unavailable ? TrashError::Case::unavailable : TrashError::Case::failed, item, std::move(detail));
}

}  // namespace stagora
