#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "CapturedImage.h"
#include "PixelBuffer.h"
#include "RenderCleanup.h"
#include "VideoRenderJob.h"
#include "WebFrameCapturer.h"

namespace stagora {

struct VideoRendererOptions {
    WebFrameCapturerTiming timing;
    std::filesystem::path temporaryFolder;
    std::shared_ptr<RenderCleanup> cleanup;
    // Called once the capturer exists, before the page loads (tests reach the web view here).
    std::function<void(class WebFrameCapturer&)> capturerCreated;
};

// Turns a validated render job into a finished MP4: audio track, writer and
// capturer in that order, then one capture per frame position appended at the
// output rate. After a failure nothing of the run is left on disk.
struct VideoRenderer {
    using Options = VideoRendererOptions;

    using Progress = std::function<void(std::int64_t completed, std::int64_t total)>;

    // Runs on the main thread; throws the failure of the step that failed.
    static void render(const VideoRenderJob& job, const Progress& progress, const Options& options = {});

    // Fills the buffer with opaque black and draws the image scaled over it.
    static void draw(const CapturedImage& image, PixelBuffer& buffer);
};

}  // namespace stagora
