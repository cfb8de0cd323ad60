#include "VideoRenderer.h"

#include <cairo.h>
#include <cmath>

#include "CountInAudioTrack.h"
#include "FrameQueue.h"
#include "VideoFileWriter.h"

namespace stagora {

namespace {

// Frames waiting for the encoder: enough to cover an uneven capture, few enough
// to keep memory small (a 1080p frame is 8 MB).
constexpr std::size_t kQueuedFrames = 3;

// A snapshot of the video's own size goes to the writer as it is: drawn over
// opaque black, premultiplied pixels keep their colour values, and the writer's
// conversion leaves alpha out. Any other size is drawn scaled first.
void appendImage(VideoFileWriter& writer, CapturedImage& image, std::int64_t copies,
                 std::shared_ptr<PixelBuffer>& scaled) {
    image.takePixels();
    if (image.width == writer.width() && image.height == writer.height()) {
        writer.appendVideo(image.bytes.data(), image.bytesPerRow, image.width, image.height, copies);
        return;
    }
    if (!scaled) scaled = writer.makePixelBuffer();
    VideoRenderer::draw(image, *scaled);
    writer.appendVideo(*scaled, copies);
}

}  // namespace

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

        // Encoding runs beside capturing; the drawing buffer is only needed when
        // the snapshot's size differs from the video's.
        std::shared_ptr<PixelBuffer> scaled;
        FrameQueue encoder(kQueuedFrames, [&](CapturedImage& image, std::int64_t copies) {
            appendImage(writer, image, copies, scaled);
        });
        std::int64_t reported = 0;
        auto report = [&] {
            // On this thread, in order, once for every frame the writer has taken.
            for (std::int64_t done = encoder.encoded(); reported < done;) {
                ++reported;
                if (progress) progress(reported, captures);
            }
        };
        for (std::int64_t i = 0; i < captures; ++i) {
            CapturedImage image = encoder.recycled();
            std::optional<double> next;
            if (i + 1 < captures) next = job.position(i + 1);
            capturer.capture(job.position(i), image, next);
            std::int64_t copies = std::max<std::int64_t>(0, std::min(repeat, outputs - i * repeat));
            encoder.push(std::move(image), copies);
            report();
        }
        encoder.drain();
        report();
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
