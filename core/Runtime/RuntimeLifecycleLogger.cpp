#include "Runtime/RuntimeLifecycleLogger.h"

#include <unistd.h>

#include "Platform/AtomicFileWriter.h"
#include "Runtime/RuntimeLogFile.h"
#include "Support/ISO8601.h"
#include "Support/JSONWriter.h"

namespace stagora {

RuntimeLifecycleLogger::RuntimeLifecycleLogger(ApplicationPaths paths, Clock clock, std::optional<BlockingLane> lane, Appender appender)
    : paths_(std::move(paths)),
      clock_(std::move(clock)),
      lane_(lane ? std::make_shared<BlockingLane>(*lane) : nullptr),
      appender_(appender ? std::move(appender) : Appender(&RuntimeLifecycleLogger::appendLine)) {}

void RuntimeLifecycleLogger::record(std::string_view event, const nlohmann::json& fields) const noexcept {
    try {
        if (!fields.is_object()) return;
        nlohmann::json line = fields;
        line["timestamp"] = ISO8601::formatWholeSeconds(clock_());
        line["event"] = std::string(event);
        // Throws for a value without a JSON form or text that is not UTF-8: the line is dropped.
        std::string text = JSONWriter::escapingSolidus(JSONWriter::sorted(line));
        text += '\n';
        if (!lane_) {
            appender_(paths_, logFile(), text);
            return;
        }
        asio::post(*lane_, [paths = paths_, log = logFile(), appender = appender_, text = std::move(text)] {
            try {
                appender(paths, log, text);
            } catch (...) {
            }
        });
    } catch (...) {
        // Every failure drops this one line; the next event tries again from the start.
    }
}

asio::awaitable<void> RuntimeLifecycleLogger::flush() const {
    if (!lane_) co_return;
    auto lane = lane_;
    // The lane runs its works in order: once this one has run, every earlier line is written.
    auto marker = [](const std::atomic<bool>&) {};
    co_await runBlocking(*lane, std::move(marker));
}

void RuntimeLifecycleLogger::appendLine(const ApplicationPaths& paths, const std::filesystem::path& log, const std::string& line) noexcept {
    try {
        paths.prepare();
        RuntimeLogFile::OpenedLog opened = RuntimeLogFile::openPrivateDescriptor(log);
        if (opened.status.st_size >= RuntimeLogFile::defaultMaximumBytes) {
            opened.descriptor.close();
            RuntimeLogFile::rotate(log, RuntimeLogFile::defaultBackupCount);
            opened = RuntimeLogFile::openPrivateDescriptor(log);
        }
        // One write on a descriptor opened for appending: lines of different writers
        // never interleave.
        [[maybe_unused]] ssize_t ignored = ::write(opened.descriptor.get(), line.data(), line.size());
        opened.descriptor.close();
    } catch (...) {
        // The line is dropped; the next one tries again from the start.
    }
}

}  // namespace stagora
