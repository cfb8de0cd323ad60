#include "Runtime/RuntimeLifecycleLogger.h"

#include <unistd.h>

#include "Platform/AtomicFileWriter.h"
#include "Runtime/RuntimeLogFile.h"
#include "Support/ISO8601.h"
#include "Support/JSONWriter.h"

namespace stagora {

RuntimeLifecycleLogger::RuntimeLifecycleLogger(ApplicationPaths paths, Clock clock)
    : paths_(std::move(paths)), clock_(std::move(clock)) {}

void RuntimeLifecycleLogger::record(std::string_view event, const nlohmann::json& fields) const noexcept {
    try {
        paths_.prepare();
        if (!fields.is_object()) return;
        nlohmann::json line = fields;
        line["timestamp"] = ISO8601::formatWholeSeconds(clock_());
        line["event"] = std::string(event);
        // Throws for a value without a JSON form or text that is not UTF-8: the line is dropped.
        std::string text = JSONWriter::escapingSolidus(JSONWriter::sorted(line));
        text += '\n';

        const std::filesystem::path log = logFile();
        RuntimeLogFile::OpenedLog opened = RuntimeLogFile::openPrivateDescriptor(log);
        if (opened.status.st_size >= RuntimeLogFile::defaultMaximumBytes) {
            opened.descriptor.close();
            RuntimeLogFile::rotate(log, RuntimeLogFile::defaultBackupCount);
            opened = RuntimeLogFile::openPrivateDescriptor(log);
        }
        // One write on a descriptor opened for appending: lines of different writers
        // never interleave.
        [[maybe_unused]] ssize_t ignored = ::write(opened.descriptor.get(), text.data(), text.size());
        opened.descriptor.close();
    } catch (...) {
        // Every failure drops this one line; the next event tries again from the start.
    }
}

}  // namespace stagora
