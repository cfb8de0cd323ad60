#include "KaraokeGdkDisplaySource.h"
#include "KaraokePresenterCoordinator.h"
#include "KaraokePresenterFrameReporter.h"
#include "KaraokeNativeOutput.h"
#include "KaraokePresenterCommand.h"
#include "KaraokePresenterCommandError.h"
#include "KaraokePresenterNavigationPolicy.h"
#include "KaraokePresenterSafetyAuthorization.h"
#include "KaraokePresenterProtocolEncoder.h"
#include "KaraokeSafetyCoordinator.h"
#include "KaraokeSafetyProtocolError.h"
#include "KaraokeSystemDisplayCatalog.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using namespace stagora;

namespace {

// Where our one error line goes: the standard error we were given, kept apart from descriptor 2.
int errorOutput = 2;

// GTK, the web engine and the processes the engine starts write warnings of their own to standard
// error (an accessibility bus that cannot be reached is the common one), which would break the
// contract of one error line. Our line keeps a private copy of the descriptor that no child
// inherits; descriptor 2 itself, which every library and child writes to, becomes /dev/null.
void keepErrorOutputToOurselves() {
    const int copy = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 2) < 0) {
        if (null >= 0) ::close(null);
        ::close(copy);
        return;
    }
    ::close(null);
    errorOutput = copy;
}

// The web engine's processes inherit descriptor 1 as they do descriptor 2: a library or a child
// that printed there would put stray text between the protocol lines the runtime reads. The
// lines go through a private copy that no child inherits; descriptor 1 becomes /dev/null.
int keepOutputToOurselves() {
    const int copy = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (copy < 0 || null < 0 || ::dup2(null, 1) < 0) {
        if (copy >= 0) ::close(copy);
        if (null >= 0) ::close(null);
        throw KaraokeSafetyProtocolError::unavailable("Native karaoke output pipe could not be configured.");
    }
    ::close(null);
    return copy;
}

void writeError(const std::string& message) {
    const std::string line = "StagoraKaraokePresenter: " + message + "\n";
    // Nothing useful is left to do when standard error itself fails.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(errorOutput, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void writeBlocking(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(1, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("Could not write the display list: ") + std::strerror(errno) + ".");
        done += static_cast<std::size_t>(n);
    }
}

void writeDisplayList() {
    // The hot key and the displays speak X11; under a Wayland session that means XWayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check()) throw std::runtime_error("No X11 display is available to list.");
    KaraokeGdkDisplaySource source(gdk_display_get_default());
    KaraokeDisplayList list;
    for (const auto& display : KaraokeSystemDisplayCatalog::current(source)) list.displays.push_back(display.descriptor);
    writeBlocking(KaraokePresenterProtocolEncoder::line(list));
}

struct SafetyRun {
    GMainLoop* loop;
    KaraokeSafetyCoordinator* coordinator;
};

// The guard has no window: a plain main loop carries its timers, bus signals and key events.
void runSafety(const KaraokeSafetyCommand& command) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::unique_ptr<KaraokeSafetyCoordinator> coordinator;
    try {
        coordinator = std::make_unique<KaraokeSafetyCoordinator>(command.sessionID, command.shortcut, loop);
        coordinator->start();
    } catch (...) {
        coordinator.reset();
        g_main_loop_unref(loop);
        throw;
    }
    // Being asked to end is an orderly way out: presenters are stopped first.
    SafetyRun run{loop, coordinator.get()};
    auto onSignal = [](gpointer data) -> gboolean {
        auto* run = static_cast<SafetyRun*>(data);
        run->coordinator->cleanup();
        g_main_loop_quit(run->loop);
        return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, onSignal, &run);
    const guint interrupt = g_unix_signal_add(SIGINT, onSignal, &run);
    const guint hangUp = g_unix_signal_add(SIGHUP, onSignal, &run);
    g_main_loop_run(loop);
    coordinator->cleanup();
    g_source_remove(term);
    g_source_remove(interrupt);
    g_source_remove(hangUp);
    coordinator.reset();
    g_main_loop_unref(loop);
}

void runPresenter(const KaraokePresentCommand& command, int output) {
    auto policy = KaraokePresenterNavigationPolicy::make(command.url);
    if (!policy) throw KaraokePresenterCommandError(KaraokePresenterCommandError::Kind::invalidPresenterURL);
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check()) throw std::runtime_error("No X11 display is available to present on.");
    KaraokePresenterCoordinator::Configuration configuration{command.displayID, command.url, *policy,
                                                             KaraokePresenterFrameReporter::directory()};
    configuration.outputDescriptor = output;
    auto coordinator = KaraokePresenterCoordinator::make(
        std::move(configuration), presenterAuthorization(*command.safetyTicket, command.parentProcessID));
    coordinator->start();
    coordinator->run();
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // The presenter shows nothing to assistive tools: neither GTK nor the web engine's content
    // processes look for an accessibility bus (an empty engine address means none).
    g_setenv("GTK_A11Y", "none", TRUE);
    g_setenv("WEBKIT_A11Y_BUS_ADDRESS", "", TRUE);
    keepErrorOutputToOurselves();
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        const auto command = KaraokePresenterCommand::parse(arguments, static_cast<std::int32_t>(getppid()));
        if (std::holds_alternative<KaraokeListCommand>(command.value)) {
            writeDisplayList();
            return 0;
        }
        if (const auto* present = std::get_if<KaraokePresentCommand>(&command.value)) {
            if (!present->safetyTicket) throw KaraokeSafetyProtocolError::missingSafetyTicket();
            const int output = keepOutputToOurselves();
            KaraokeNativeOutput::makeNonBlocking(output);
            runPresenter(*present, output);
            return 0;
        }
        runSafety(std::get<KaraokeSafetyCommand>(command.value));
        return 0;
    } catch (const std::exception& error) {
        writeError(error.what());
        return 2;
    }
}
