#include "VideoRenderer.h"

#include <cairo.h>
#include <cmath>

#include "CountInAudioTrack.h"
#include "VideoFileWriter.h"

namespace stagora {

void VideoRenderer::draw(const CapturedImage& image, PixelBuffer& buffer) {
    cairo_surface_t* target = cairo_image_surface_create_for_data(buffer.bytes.data(), CAIRO_FORMAT_ARGB32,
                                                                  buffer.width, buffer.height, buffer.bytesPerRow);
    cairo_surface_t* source = cairo_image_surface_create_for_data(
        const_cast<unsigned char*>(image.bytes.data()), CAIRO_FORMAT_ARGB32, image.width, image.height,
        image.bytesPerRow);
    cairo_t* context = cairo_create(target);
    bool ok = cairo_status(context) == CAIRO_STATUS_SUCCESS &&
              cairo_surface_status(source) == CAIRO_STATUS_SUCCESS;
    if (ok) {
        cairo_set_source_rgba(context, 0, 0, 0, 1);
        cairo_paint(context);
        cairo_scale(context, static_cast<double>(buffer.width) / image.width,
                    static_cast<double>(buffer.height) / image.height);
        cairo_set_source_surface(context, source, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(context), CAIRO_FILTER_GOOD);
        cairo_pattern_set_extend(cairo_get_source(context), CAIRO_EXTEND_PAD);
        cairo_paint(context);
        cairo_surface_flush(target);
    }
    cairo_destroy(context);
    cairo_surface_destroy(source);
    cairo_surface_destroy(target);
    if (!ok) throw VideoFileWriter::Failure(VideoFileWriter::Failure::Case::pixelBuffer);
}

void VideoRenderer::render(const VideoRenderJob& job, const Progress& progress, const Options& options) {
    const double total = job.countIn.durationSeconds + job.songDurationSeconds;
    auto audio = std::make_shared<CountInAudioTrack>(job.countIn, total, job.backingAudioPath);
    VideoFileWriter writer(job.outputPath, job.width, job.height, job.outputFps, audio);
    auto cleanup = options.cleanup ? options.cleanup : std::make_shared<RenderCleanup>();
    cleanup->setOutput(writer.outputFile());
    WebFrameCapturer capturer(job, options.timing, options.temporaryFolder);
    cleanup->setRuleStore(capturer.ruleStoreDirectory());
    if (options.capturerCreated) options.capturerCreated(capturer);

    try {
        capturer.load();
        writer.start();
        const auto captures = static_cast<std::int64_t>(std::ceil(total * static_cast<double>(job.captureFps)));
        const auto outputs = static_cast<std::int64_t>(std::ceil(total * static_cast<double>(job.outputFps)));
        const std::int64_t repeat = job.outputFps / job.captureFps;
        for (std::int64_t i = 0; i < captures; ++i) {
            CapturedImage image = capturer.capture(job.position(i));
            auto buffer = writer.makePixelBuffer();
            draw(image, *buffer);
            std::int64_t copies = std::max<std::int64_t>(0, std::min(repeat, outputs - i * repeat));
            writer.appendVideo(*buffer, copies);
            if (progress) progress(i + 1, captures);
        }
        writer.finish();
        capturer.close();
    } catch (...) {
        writer.cancel();
        capturer.close();
        cleanup->removeAll();
        throw;
    }
}

}  // namespace stagora
