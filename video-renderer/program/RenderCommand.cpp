#include "RenderCommand.h"

#include <gtk/gtk.h>

#include "ParentWatch.h"
#include "SignalWatch.h"
#include "VideoRenderer.h"

namespace stagora {

int runRender(const VideoRenderJob& job) {
    // Before anything can start a process or print a warning.
    ProgramOutput::keepStreamsPrivate();
    auto cleanup = std::make_shared<RenderCleanup>();
    if (!SignalWatch::arm(cleanup)) ProgramOutput::fail("The render could not watch for cancellation.", 1);

    // No assistive technology can reach a window that is never visible: neither
    // this process nor the web engine's processes (which inherit the environment)
    // look for an accessibility bus.
    g_setenv("GTK_A11Y", "none", TRUE);
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    // An empty address: the web engine neither looks one up nor connects its pages.
    g_setenv("WEBKIT_A11Y_BUS_ADDRESS", "", TRUE);
    // The page is drawn in a window of its own that is never visible; without a
    // display there is nothing to draw it in.
    if (!gtk_init_check()) ProgramOutput::fail("The display is unavailable: the export render page needs one.", 1);

    ParentWatch::arm(cleanup);

    VideoRenderer::Options options;
    options.cleanup = cleanup;
    try {
        VideoRenderer::render(
            job,
            [](std::int64_t completed, std::int64_t total) {
                ProgramOutput::writeLine(nlohmann::json{{"event", "progress"}, {"completed", completed}, {"total", total}});
            },
            options);
    } catch (const std::exception& error) {
        ProgramOutput::fail(error.what(), 1);
    }
    return 0;
}

}  // namespace stagora
