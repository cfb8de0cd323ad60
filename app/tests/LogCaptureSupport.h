#pragma once

// Catches what GLib and GTK log while a test holds a `CapturedLogs`: every message at warning
// level or above, from any domain, as the line a user would see on standard error. Messages are
// still written to standard error as usual.

#include <mutex>
#include <string>
#include <vector>

#include <glib.h>

namespace stagora::testing {

class CapturedLogs {
public:
    CapturedLogs() {
        install();
        std::lock_guard lock(mutex());
        active() = this;
    }
    ~CapturedLogs() {
        std::lock_guard lock(mutex());
        active() = nullptr;
    }
    CapturedLogs(const CapturedLogs&) = delete;
    CapturedLogs& operator=(const CapturedLogs&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex());
        return lines_;
    }
    // The caught lines, one per line, for a failure message.
    std::string text() const {
        std::string joined;
        for (const auto& line : lines()) joined += line + "\n";
        return joined;
    }

private:
    static std::mutex& mutex() {
        static std::mutex shared;
        return shared;
    }
    static CapturedLogs*& active() {
        static CapturedLogs* capture = nullptr;
        return capture;
    }
    // GLib takes one writer for the life of the process: it is installed on first use and
    // forwards everything to the default writer.
    static void install() {
        static std::once_flag once;
        std::call_once(once, [] {
            g_log_set_writer_func(
                [](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) -> GLogWriterOutput {
                    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
                        std::string domain, message;
                        for (gsize index = 0; index < count; ++index) {
                            const std::string key = fields[index].key;
                            const auto* value = static_cast<const char*>(fields[index].value);
                            if (!value) continue;
                            const std::string text = fields[index].length < 0
                                                         ? std::string(value)
                                                         : std::string(value, static_cast<std::size_t>(fields[index].length));
                            if (key == "GLIB_DOMAIN") domain = text;
                            if (key == "MESSAGE") message = text;
                        }
                        std::lock_guard lock(mutex());
                        if (auto* capture = active()) capture->lines_.push_back(domain + ": " + message);
                    }
                    return g_log_writer_default(level, fields, count, nullptr);
                },
                nullptr, nullptr);
        });
    }

    std::vector<std::string> lines_;
};

}  // namespace stagora::testing
