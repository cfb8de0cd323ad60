#include "RenderCommand.h"

#include <gtk/gtk.h>

#include "ParentWatch.h"
#include "VideoRenderer.h"

namespace stagora {

int runRender(const VideoRenderJob& job) {
    // The page is drawn in a window of its own that is never visible; without a
    // display there is nothing to draw it in.
    // No assistive technology can reach a window that is never visible.
    g_setenv("GTK_A11Y", "none", TRUE);
    if (!gtk_init_check()) ProgramOutput::fail("The display is unavailable: the export render page needs one.", 1);

    auto cleanup = std::make_shared<RenderCleanup>();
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
