#pragma once

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ChildProcess.h"
#include "Runtime/RuntimeProcessIdentity.h"
#include "Runtime/RuntimeProcessLifecycle.h"

namespace stagora {

// How a module subprocess is stopped; tests shorten the grace and watch the signals.
struct ModuleSubprocessOptions {
    std::shared_ptr<const RuntimeProcessLifecycle> lifecycle;  // the live one when empty
    std::chrono::steady_clock::duration killGrace = std::chrono::seconds(2);
};

// Runs a module's subprocess (the lyrics worker's offline check) with an environment made only
// of the variables given here, null standard streams and no other descriptors, a time-out, and,
// on time-out or cancellation, SIGTERM to the whole child tree deepest first and SIGKILL to what
// is left after a grace period.
class ModuleSubprocess {
public:
    ModuleSubprocess() = delete;

    static constexpr std::chrono::seconds defaultTimeout{600};
    static constexpr std::chrono::milliseconds defaultKillGrace{2000};

    using Options = ModuleSubprocessOptions;

    // "PATH" = "/usr/bin:/bin", "HOME" = root, "PYTHONDONTWRITEBYTECODE" = "1", then `additional`,
    // whose values win.
    static std::map<std::string, std::string> environment(const std::filesystem::path& root,
                                                          const std::map<std::string, std::string>& additional);

    // Returns when the child exited with status 0 in time. A non-zero exit, a death by signal or
    // the time-out is OptionalModuleError::failedPreflight; a launch error passes through. A
    // cancelled run ends with CancellationError whatever the child's exit status, and starts
    // nothing when it was cancelled before the launch.
    static asio::awaitable<void> run(std::filesystem::path executable, std::vector<std::string> arguments,
                                     std::filesystem::path root, std::chrono::steady_clock::duration timeout,
                                     std::map<std::string, std::string> additionalEnvironment, Options options = {});

    // One run's child. `launch` and `cancel` are atomic with respect to each other: a child is
    // either never started or started with its identity recorded before anyone signals it.
    class Child : public std::enable_shared_from_this<Child> {
    public:
        Child(ChildProcessSpec launchSpec, asio::any_io_executor executor, std::shared_ptr<const RuntimeProcessLifecycle> lifecycle,
              std::chrono::steady_clock::duration killGrace);

        // Throws CancellationError (starting nothing) once `cancel` has run; a launch error passes through.
        void launch(ChildProcess::ExitHandler onExit);
        // Stops the child's tree: SIGTERM deepest first now, SIGKILL to the survivors after the
        // grace period. Only the first call signals.
        void cancel();

        bool cancelled() const;
        std::optional<RuntimeProcessIdentity> identity() const;
        std::shared_ptr<ChildProcess> process() const;

    private:
        ChildProcessSpec spec_;
        asio::any_io_executor executor_;
        std::shared_ptr<const RuntimeProcessLifecycle> lifecycle_;
        std::chrono::steady_clock::duration killGrace_;
        mutable std::mutex lock_;
        bool cancelled_ = false;
        std::optional<RuntimeProcessIdentity> identity_;
        std::shared_ptr<ChildProcess> process_;
    };
};

}  // namespace stagora
