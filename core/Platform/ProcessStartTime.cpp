#include "Platform/ProcessStartTime.h"

#include <charconv>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "Platform/BoundedFileReader.h"
#include "Platform/FileDescriptor.h"

namespace stagora {

std::optional<std::uint64_t> ProcessStartTime::startTicks(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    auto text = BoundedFileReader::readUpTo(file.get(), 4096);
    if (!text) return std::nullopt;
    // The command name in parentheses may hold spaces and ")"; fields follow the last ")".
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After ")" come field 3 (state) onward; the start time is field 22.
    std::size_t at = close + 1;
    for (int field = 3; field < 22; ++field) {
        at = text->find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    ++at;
    std::uint64_t ticks = 0;
    const char* begin = text->data() + at;
    const char* end = text->data() + text->size();
    auto [next, error] = std::from_chars(begin, end, ticks);
    if (error != std::errc() || next == begin) return std::nullopt;
    return ticks;
}

std::optional<std::chrono::system_clock::time_point> ProcessStartTime::of(pid_t pid) {
    const auto ticks = startTicks(pid);
    const long hertz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || hertz <= 0) return std::nullopt;
    timespec boot {}, real {};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0) return std::nullopt;
    using namespace std::chrono;
    const nanoseconds sinceBootNow = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
    const nanoseconds sinceBootAtStart = nanoseconds(static_cast<std::int64_t>(*ticks) * 1'000'000'000 / hertz);
    const system_clock::time_point now{duration_cast<system_clock::duration>(seconds(real.tv_sec) + nanoseconds(real.tv_nsec))};
    return now - duration_cast<system_clock::duration>(sinceBootNow - sinceBootAtStart);
}

}  // namespace stagora
