/*
 * Keeps the preferences in a GKeyFile owned by the store. The file is loaded in the constructor
 * and queried in place by the getters. After every setter or removal that succeeds, save writes
 * the whole key file back and records the outcome in lastSaveSucceeded_.
 */
#include "Stores/PreferenceStore.h"

#include <cstdlib>
#include <cstring>

#include "Models/ApplicationPaths.h"

namespace stagora {

namespace {

// Every key lives in one group; the key names carry the product word themselves.
constexpr const char* group = "Preferences";

}  // namespace

PreferenceStore::PreferenceStore(std::filesystem::path file) : file_(std::move(file)), keyFile_(g_key_file_new()) {
    GError* error = nullptr;
    // A missing, unreadable or damaged file gives an empty store: preferences are a convenience.
    if (!g_key_file_load_from_file(keyFile_, file_.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
        g_clear_error(&error);
    }
}

PreferenceStore::~PreferenceStore() { g_key_file_free(keyFile_); }

std::filesystem::path PreferenceStore::defaultFile() {
    std::filesystem::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts. With it set to "conf" and HOME set to /home/u, the
    // result is /home/u/.config/Stagora/preferences.ini. A relative or unset HOME falls back to
    // GLib's home directory.
    if (xdg && xdg[0] == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        config = std::filesystem::path(home && home[0] == '/' ? home : g_get_home_dir()) / ".config";
    }
    return config / "Stagora" / "preferences.ini";
}

std::optional<std::string> PreferenceStore::string(const std::string& key) const {
    GError* error = nullptr;
    gchar* value = g_key_file_get_string(keyFile_, group, key.c_str(), &error);
    if (!value) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string result(value);
    g_free(value);
    return result;
}

std::optional<bool> PreferenceStore::boolean(const std::string& key) const {
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(keyFile_, group, key.c_str(), &error);
    // The error, not the value, separates a stored false from a failed read, because a missing key
    // or a non-boolean value also returns FALSE.
    if (error) {
        g_clear_error(&error);
        return std::nullopt;
    }
    return value != FALSE;
}

void PreferenceStore::setString(const std::string& key, const std::string& value) {
    g_key_file_set_string(keyFile_, group, key.c_str(), value.c_str());
    save();
}

void PreferenceStore::setBoolean(const std::string& key, bool value) {
    g_key_file_set_boolean(keyFile_, group, key.c_str(), value);
    save();
}

void PreferenceStore::remove(const std::string& key) {
    GError* error = nullptr;
    // An absent key leaves both the file and lastSaveSucceeded_ untouched.
    if (!g_key_file_remove_key(keyFile_, group, key.c_str(), &error)) {
        g_clear_error(&error);
        return;
    }
    save();
}

void PreferenceStore::save() {
    try {
        createDirectories(file_.parent_path(), 0700);
    } catch (const std::exception&) {
        lastSaveSucceeded_ = false;
        return;
    }
    GError* error = nullptr;
    // Written to a temporary sibling and renamed over the file.
    lastSaveSucceeded_ = g_key_file_save_to_file(keyFile_, file_.c_str(), &error) != FALSE;
    g_clear_error(&error);
}

}  // namespace stagora
