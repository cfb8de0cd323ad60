#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <glib.h>

namespace stagora {

// The user's preferences: one key file, read once when made and written back after every
// change. A value that cannot be saved still holds for this run. Main thread only.
class PreferenceStore {
public:
    // `file` need not exist; its folder is created (0700) on the first save.
    explicit PreferenceStore(std::filesystem::path file);
    ~PreferenceStore();
    PreferenceStore(const PreferenceStore&) = delete;
    PreferenceStore& operator=(const PreferenceStore&) = delete;

    // $XDG_CONFIG_HOME/Stagora/preferences.ini (~/.config when unset or relative).
    static std::filesystem::path defaultFile();

    // Nothing when the key is absent or holds a value of another type.
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;

    void setString(const std::string& key, const std::string& value);
    void setBoolean(const std::string& key, bool value);
    void remove(const std::string& key);

    // False when the last write could not be saved.
    bool lastSaveSucceeded() const { return lastSaveSucceeded_; }
    const std::filesystem::path& file() const { return file_; }

private:
    void save();

    std::filesystem::path file_;
    GKeyFile* keyFile_;
    bool lastSaveSucceeded_ = true;
};

}  // namespace stagora
