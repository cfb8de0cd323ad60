/*
 * Drives the video renderer against a page served by LoopbackHTTPServer whose window.stagoraExport
 * offers ready and setFrame. setFrame paints a colour derived from the position, so decoding the
 * output with ffmpeg shows which position each frame holds. RenderFixture bundles a temporary
 * folder, the page, its server, and a second server on another origin that is expected to receive
 * nothing. Some tests run the renderer executable as a child and check its progress lines, exit
 * codes and reaction to signals or a lost parent. The InProcessRenderGuiTest tests call
 * VideoRenderer::render with short waits and compare failure texts and what is left on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit/webkit.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

#include "LoopbackHTTPServer.h"
#include "TestSupport.h"
#include "TexturePixels.h"
#include "VideoRenderer.h"

using stagora::VideoRenderer;
using stagora::VideoRenderJob;
using stagora::WebFrameCapturer;
using stagora::test::LoopbackHTTPServer;
using stagora::test::TemporaryFolder;
using json = nlohmann::json;

namespace {

// Sent as the job's sessionToken; the tests check which requests carry it in the
// x-stagora-render-token header.
const char* const kToken = "render-token_0123456789";

// A 1×1 red PNG.
const char* const kDataImage =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

struct PageOptions {
    bool withInterface = true;
    // Makes ready throw before it waits for the image or fetches anything.
    bool rejectReady = false;
    int setFrameDelayMilliseconds = 0;  // -1: setFrame never answers
    // RenderFixture replaces the value "other" with its second server's origin.
    std::string otherOrigin = {};
    // How setFrame makes sure its colour is on screen before it answers; canvas
    // paints the colour on a canvas that covers the page, at once.
    enum class Settle { timer, animationFrames, cssTransition, canvas } settle = Settle::timer;
    // How fast the colour runs through its values, per second of song.
    int colourPerSecond = 200;
};

// setFrame(p) paints the page rgb(v, 255 − v, 40) with v = round(p × colourPerSecond)
// modulo 256, so a frame's colour tells which position it shows.
int colourAt(double position, int colourPerSecond) {
    // For example, position 0.5 at 200 per second gives v = round(100) = 100, so rgb(100, 155,
    // 40); position 0.9 gives 180, so rgb(180, 75, 40).
    return static_cast<int>(std::lround(position * colourPerSecond)) % 256;
}

std::string exportPage(const PageOptions& options) {
    std::string page = "<!doctype html><html><head><style>html,body{margin:0;height:100%}";
    // The starting colour equals that of position 0, so the first setFrame(0) finds it already in
    // place.
    if (options.settle == PageOptions::Settle::cssTransition)
        page += "body{background-color:rgb(0, 255, 40);transition:background-color 30ms linear}";
    page += "</style></head><body>";
    if (options.settle == PageOptions::Settle::canvas)
        page += "<canvas id=\"canvas\" style=\"display:block;width:100%;height:100%\"></canvas>";
    // A cross-origin image; the main test expects the other server never to see this request.
    if (!options.otherOrigin.empty()) page += "<img id=\"remote\" src=\"" + options.otherOrigin + "/remote.png\">";
    page += "<img id=\"inline\" src=\"" + std::string(kDataImage) + "\"><script>\n";
    if (options.withInterface) {
        // settle resolves on load or on error, so a broken image cannot keep ready waiting.
        page += "const settle = (img) => new Promise(r => { if (img.complete) r(); else { img.onload = r; img.onerror = r; } });\n"
                "window.stagoraExport = {\n"
                "  ready: async () => {\n";
        if (options.rejectReady) page += "    throw new Error('the export is not ready');\n";
        // The inline image's natural width goes to /report, so inline=1 in the query shows the
        // data: image was decoded. The session path fetched by GET, by a POST built from a Request
        // carrying its own header, and a deeper path let the tests see which requests receive the
        // token.
        page += "    await settle(document.getElementById('inline'));\n"
                "    const inline = document.getElementById('inline').naturalWidth;\n"
                "    await fetch('/api/exports/render-sessions/abc').catch(() => {});\n"
                "    await fetch(new Request('/api/exports/render-sessions/abc', {method: 'POST', headers: {'x-kept': 'yes'}})).catch(() => {});\n"
                "    await fetch('/api/exports/render-sessions/abc/more').catch(() => {});\n";
        if (!options.otherOrigin.empty())
            page += "    await fetch('" + options.otherOrigin + "/api/exports/render-sessions/abc').catch(() => {});\n";
        page += "    await fetch('/report?inline=' + inline);\n"
                "  },\n"
                "  setFrame: async (p) => {\n";
        // v: the colour of the position, rgb(v, 255 − v, 40).
        const std::string colour = "    const v = Math.round(p * " + std::to_string(options.colourPerSecond) + ") % 256;\n";
        switch (options.settle) {
        case PageOptions::Settle::timer:
            // A delay of -1 awaits a promise that never settles, so only the capturer's answer
            // timeout can end the render.
            page += (options.setFrameDelayMilliseconds < 0
                         ? std::string("    await new Promise(() => {});\n")
                         : "    await new Promise(r => setTimeout(r, " +
                               std::to_string(options.setFrameDelayMilliseconds) + "));\n") +
                    colour +
                    "    document.body.style.background = `rgb(${v},${255 - v},40)`;\n";
            break;
        case PageOptions::Settle::animationFrames:
            // The colour is set, then two animation frames make sure it was painted.
            page += colour +
                    "    document.body.style.background = `rgb(${v},${255 - v},40)`;\n"
                    "    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));\n";
            break;
        // Setting a colour the body already has fires no transitionend, so the early return keeps
        // setFrame from waiting forever in that case.
        case PageOptions::Settle::cssTransition:
            // The colour fades in over a short transition; setFrame answers when it has run.
            page += colour +
                    "    const target = `rgb(${v}, ${255 - v}, 40)`;\n"
                    "    if (getComputedStyle(document.body).backgroundColor === target) return;\n"
                    "    await new Promise(r => {\n"
                    "      document.body.addEventListener('transitionend', r, {once: true});\n"
                    "      document.body.style.backgroundColor = target;\n"
                    "    });\n";
            break;
        case PageOptions::Settle::canvas:
            // The canvas backing store is resized to its displayed size before the fill, so the
            // fill covers the centre pixel that is sampled.
            page += colour +
                    "    const canvas = document.getElementById('canvas');\n"
                    "    canvas.width = canvas.clientWidth; canvas.height = canvas.clientHeight;\n"
                    "    const context = canvas.getContext('2d');\n"
                    "    context.fillStyle = `rgb(${v},${255 - v},40)`;\n"
                    "    context.fillRect(0, 0, canvas.width, canvas.height);\n";
            break;
        }
        page += "  }\n"
                "};\n";
    }
    page += "</script></body></html>";
    return page;
}

// Members are built in declaration order, so folder and other exist before the body reads
// other.origin(). server, declared last, is destroyed first, so its workers are joined while page
// is still alive.
class RenderFixture {
public:
    explicit RenderFixture(PageOptions options = {})
        : other([](const LoopbackHTTPServer::Request&) { return LoopbackHTTPServer::Response{}; }),
          server([this](const LoopbackHTTPServer::Request& request) {
              LoopbackHTTPServer::Response response;
              // Only the render page path gets the HTML; every other target, including the page's
              // fetches, gets a plain "ok".
              if (request.target == "/export/render/abc") {
                  response.body = page;
              } else {
                  response.contentType = "text/plain";
                  response.body = "ok";
              }
              return response;
          }) {
        if (options.otherOrigin == "other") options.otherOrigin = other.origin();
        page = exportPage(options);
        // Writes backing.wav, the job's backingAudioPath, from a sine of the frame index that
        // ignores the second argument.
        stagora::test::writeWav(folder / "backing.wav", 44100, 1, 44100,
                                [](std::int64_t f, int) { return std::sin(f * 0.05) * 0.4; });
    }

    // At 10 captures a second over the 1 s count-in plus songSeconds, the default job makes 20
    // captures and 60 output frames at 30 fps. Capture k shows position k / 10 − 1, held at 0
    // during the count-in, so output frame 45 is capture 15 at position 0.5.
    json job(double songSeconds = 1.0) const {
        return json{
            {"renderURL", server.origin() + "/export/render/abc"},
            {"sessionToken", kToken},
            {"backingAudioPath", (folder / "backing.wav").string()},
            {"outputPath", (folder / "out.mp4").string()},
            {"width", 320},
            {"height", 180},
            {"captureFps", 10},
            {"outputFps", 30},
            {"songStartTime", 0},
            {"songDurationSeconds", songSeconds},
            {"countIn", {{"durationSeconds", 1.0}, {"clickOffsetsSeconds", {0.0, 0.5}}, {"accentIndex", 0}}},
        };
    }

    TemporaryFolder folder;
    std::string page;
    LoopbackHTTPServer other;
    LoopbackHTTPServer server;
};

// The centre pixel of output frame n, as red, green, blue.
std::vector<int> centrePixel(const std::filesystem::path& file, int n) {
    auto result = stagora::test::runProcess({"ffmpeg", "-v", "error", "-i", file.string(), "-vf",
                                             "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1", "-f",
                                             "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The byte offset of pixel (160, 90), the centre of the 320×180 job frame, in one packed rgb24
    // frame.
    std::size_t offset = (90 * 320 + 160) * 3;
    // Short output gives an empty vector, which expectColour reports as a size failure.
    if (result.out.size() < offset + 3) return {};
    return {static_cast<unsigned char>(result.out[offset]), static_cast<unsigned char>(result.out[offset + 1]),
            static_cast<unsigned char>(result.out[offset + 2])};
}

// The centre pixel of every output frame, as red, green, blue.
std::vector<std::array<int, 3>> centrePixels(const std::filesystem::path& file, int width, int height) {
    auto result = stagora::test::runProcess({"ffmpeg", "-v", "error", "-i", file.string(), "-vf",
                                             "crop=2:2:" + std::to_string(width / 2) + ":" + std::to_string(height / 2),
                                             "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::array<int, 3>> pixels;
    // Each frame of the 2×2 crop is 12 bytes; its first three bytes, the crop's top-left pixel,
    // stand for the centre.
    for (std::size_t at = 0; at + 12 <= result.out.size(); at += 12) {
        pixels.push_back({static_cast<unsigned char>(result.out[at]), static_cast<unsigned char>(result.out[at + 1]),
                          static_cast<unsigned char>(result.out[at + 2])});
    }
    return pixels;
}

// In a forked child: runs `render` with the job on input, progress lines on output
// and the error stream thrown away.
[[noreturn]] void execRenderer(int input, int output, char** environment) {
    dup2(input, 0);
    dup2(output, 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    // The renderer gets argv[0] StagoraVideoRenderer and the render command, with the given
    // environment in place of the test's own.
    execle(STAGORA_VIDEO_RENDERER_PATH, "StagoraVideoRenderer", "render", nullptr, environment);
    // Reached only if exec fails; _exit ends the forked copy of the test without running its exit
    // handlers.
    _exit(127);
}

// Reads from fd until a whole line has come, the stream ends, or a minute has passed.
std::string firstLine(int fd) {
    // May return more than one line, or a partial line when the stream ends or the minute runs
    // out.
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd descriptor{fd, POLLIN, 0};
        if (poll(&descriptor, 1, 200) <= 0) continue;
        char buffer[256];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return seen;
}

// Waits up to 15 s for the child to end; returns its id, or 0 when it is still running.
pid_t waitForExit(pid_t child, int& status) {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
        // With WNOHANG this gives 0 while the child runs, and the child's id or -1 otherwise; both
        // of those are returned as nonzero.
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended != 0) return ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

void expectColour(const std::vector<int>& pixel, int r, int g, int b) {
    ASSERT_EQ(pixel.size(), 3u);
    // A tolerance of 8 per channel leaves room for the colour loss of h264 encoding and conversion
    // back to rgb24.
    EXPECT_NEAR(pixel[0], r, 8);
    EXPECT_NEAR(pixel[1], g, 8);
    EXPECT_NEAR(pixel[2], b, 8);
}

// The page's window is mapped (so it is painted) and lies wholly outside the screen.
void expectShownOffScreen(GtkWidget* view) {
    GdkSurface* surface = gtk_native_get_surface(gtk_widget_get_native(view));
    ASSERT_TRUE(surface && GDK_IS_X11_SURFACE(surface));
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    Window window = gdk_x11_surface_get_xid(surface);
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(display, window, &attributes), 0);
    EXPECT_EQ(attributes.map_state, IsViewable);
    XWindowAttributes root{};
    ASSERT_NE(XGetWindowAttributes(display, attributes.root, &root), 0);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child);
    // Outside means the window lies wholly left of, above, right of or below the root window.
    bool outside = x + attributes.width <= 0 || y + attributes.height <= 0 || x >= root.width || y >= root.height;
    EXPECT_TRUE(outside) << x << "," << y << " " << attributes.width << "x" << attributes.height;
}

class InProcessRenderGuiTest : public ::testing::Test {
protected:
    // Runs once for the suite; without a display every test here fails at this assertion.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check()) << "no display"; }

    // Renders in this process with short waits; returns the failure text.
    std::string renderFailure(const json& document, const VideoRenderer::Progress& progress = {},
                              std::function<void(WebFrameCapturer&)> created = {},
                              std::chrono::milliseconds answerTimeout = std::chrono::seconds(120)) {
        auto job = VideoRenderJob::decode(document.dump());
        VideoRenderer::Options options;
        // A 400 ms ready deadline makes a page without the interface fail quickly.
        options.timing.readyDeadline = std::chrono::milliseconds(400);
        // Generous for a loaded machine: only the page-interface wait is under test here.
        options.timing.navigationTimeout = std::chrono::seconds(120);
        options.timing.pageAnswerTimeout = answerTimeout;
        options.temporaryFolder = rules.path();
        // Lets a test keep the WebFrameCapturer the render creates, so it can reach the web view.
        options.capturerCreated = std::move(created);
        try {
            VideoRenderer::render(job, progress, options);
        } catch (const std::exception& error) {
            return error.what();
        }
        // An empty string means the render succeeded.
        return "";
    }

    // rules is the render's temporary folder; an empty folder means the renderer removed its rule
    // store again.
    bool rulesFolderEmpty() const { return std::filesystem::is_empty(rules.path()); }

    TemporaryFolder rules;
};

}  // namespace

TEST(RenderGuiTest, RendersThePageWithProgressLinesAndSound) {
    RenderFixture fixture(PageOptions{.otherOrigin = "other"});
    auto output = fixture.folder / "out.mp4";
    // The job goes to standard input as JSON, with a 90 s bound on the whole run.
    auto result = stagora::test::runProcess({stagora::test::videoRendererPath(), "render"}, fixture.job().dump(),
                                            std::chrono::seconds(90));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string expected;
    for (int i = 1; i <= 20; ++i) {
        // Exactly one line per capture, with keys in this order, and nothing else on standard
        // output.
        expected += "{\"completed\":" + std::to_string(i) + ",\"event\":\"progress\",\"total\":20}\n";
    }
    EXPECT_EQ(result.out, expected);

    auto info = stagora::test::runProcess({"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json",
                                           output.string()});
    auto streams = json::parse(info.out)["streams"];
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    // 60 video frames cover 2 s of count-in plus song at 30 fps; the audio must be stereo AAC.
    EXPECT_EQ(streams[0]["nb_read_frames"], "60");
    EXPECT_EQ(streams[1]["codec_name"], "aac");
    EXPECT_EQ(streams[1]["channels"], 2);

    // Count-in frames show position 0; output frame 45 is capture 15, position 0.5.
    expectColour(centrePixel(output, 10), 0, 255, 40);
    expectColour(centrePixel(output, 45), 100, 155, 40);
    expectColour(centrePixel(output, 59), 180, 75, 40);

    // The token reaches the render session's own path only.
    std::map<std::string, std::vector<std::string>> tokens;
    for (const auto& request : fixture.server.requests()) {
        auto header = request.headers.find("x-stagora-render-token");
        // A request without the header counts as an empty token.
        tokens[request.method + " " + request.target].push_back(header == request.headers.end() ? "" : header->second);
    }
    EXPECT_EQ(tokens["GET /api/exports/render-sessions/abc"], std::vector<std::string>{kToken});
    EXPECT_EQ(tokens["POST /api/exports/render-sessions/abc"], std::vector<std::string>{kToken});
    EXPECT_EQ(tokens["GET /api/exports/render-sessions/abc/more"], std::vector<std::string>{""});
    EXPECT_EQ(tokens["GET /export/render/abc"], std::vector<std::string>{""});
    // The report is sent only after ready's earlier steps, and inline=1 is the width of the
    // 1-pixel data image.
    EXPECT_EQ(tokens.count("GET /report?inline=1"), 1u);  // the data: image loaded
    for (const auto& request : fixture.server.requests()) {
        if (request.method == "POST") {
            EXPECT_EQ(request.headers.count("x-kept"), 1u);
        }
    }
    // Neither the cross-origin image nor the cross-origin fetch reached the other server.
    EXPECT_TRUE(fixture.other.requests().empty());
}

TEST(RenderGuiTest, FailedRenderExitsWithCode1AndOneErrorLine) {
    RenderFixture fixture(PageOptions{.rejectReady = true});
    // An accessibility bus that cannot be reached: the libraries complain about it,
    // and none of that may reach the error stream.
    auto result = stagora::test::runProcess(
        {"env", "-u", "NO_AT_BRIDGE", "-u", "GTK_A11Y",
         "AT_SPI_BUS_ADDRESS=unix:path=" + (fixture.folder / "no-accessibility-bus").string(),
         stagora::test::videoRendererPath(), "render"},
        fixture.job().dump(), std::chrono::seconds(90));
    // A failed render exits with 1, writes nothing to standard output, and writes exactly one
    // error line carrying the program's prefix and the page's message.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("StagoraVideoRenderer: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("the export is not ready"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_FALSE(std::filesystem::exists(fixture.folder / "out.mp4"));
}

TEST(RenderGuiTest, ParentGoneEndsTheRenderWithCode3) {
    RenderFixture fixture(PageOptions{.setFrameDelayMilliseconds = 100});
    auto output = fixture.folder / "out.mp4";
    // job(8.0) gives 90 captures, each delayed at least 100 ms by setFrame, so the render is still
    // running when the parent is killed.
    auto jobText = fixture.job(8.0).dump();
    // Makes this process adopt orphaned descendants, so the renderer can still be waited for here
    // after its parent is killed.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    int inPipe[2], outPipe[2];
    ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    // The middle process is the renderer's parent. It forks the renderer, writes the renderer's
    // pid into the output pipe ahead of any progress line, and then waits until it is killed.
    pid_t middle = fork();
    if (middle == 0) {
        // Only the renderer may hold the job pipe, or its end of input never comes.
        close(inPipe[1]);
        close(outPipe[0]);
        pid_t renderer = fork();
        if (renderer == 0) execRenderer(inPipe[0], outPipe[1], environ);
        (void)!write(outPipe[1], &renderer, sizeof renderer);
        close(inPipe[0]);
        close(outPipe[1]);
        for (;;) pause();
    }
    // Kills and reaps the process on scope exit, so a failed assertion leaves nothing running;
    // setting the pid to 0 disarms it once the process has been reaped.
    struct EndOnExit {
        pid_t& pid;
        ~EndOnExit() {
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    };
    pid_t middleToEnd = middle;
    EndOnExit endMiddle{middleToEnd};
    close(inPipe[0]);
    close(outPipe[1]);
    pid_t renderer = 0;
    ASSERT_EQ(read(outPipe[0], &renderer, sizeof renderer), static_cast<ssize_t>(sizeof renderer));
    pid_t rendererToEnd = renderer;
    EndOnExit endRenderer{rendererToEnd};
    ASSERT_EQ(write(inPipe[1], jobText.data(), jobText.size()), static_cast<ssize_t>(jobText.size()));
    // Closing the write end gives the renderer the end of its input.
    close(inPipe[1]);

    // Wait for the first progress line: the render is under way and the output exists.
    std::string seen = firstLine(outPipe[0]);
    ASSERT_NE(seen.find("\"completed\":1,"), std::string::npos) << seen;
    EXPECT_TRUE(std::filesystem::exists(output));

    // Killing the middle process orphans the renderer, which is expected to exit with code 3 and
    // remove its partial output.
    kill(middle, SIGKILL);
    waitpid(middle, nullptr, 0);
    middleToEnd = 0;
    int status = 0;
    // The watch looks once a second; the bound leaves room for a heavily loaded machine.
    pid_t ended = waitForExit(renderer, status);
    ASSERT_NE(ended, 0) << "the renderer outlived its parent";
    rendererToEnd = 0;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(std::filesystem::exists(output));
    close(outPipe[0]);
}

// The rule store folders a renderer whose temporary folder is tmp has left there.
std::vector<std::string> ruleFolders(const std::filesystem::path& tmp) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        auto name = entry.path().filename().string();
        if (name.rfind("stagora-video-rules-", 0) == 0) found.push_back(name);
    }
    return found;
}

TEST(RenderGuiTest, TermAndInterruptSignalsCancelTheRender) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        RenderFixture fixture(PageOptions{.setFrameDelayMilliseconds = 100});
        auto output = fixture.folder / "out.mp4";
        auto tmp = fixture.folder / "tmp";
        std::filesystem::create_directory(tmp);
        // Someone else's file in the temporary folder stays.
        stagora::test::writeFile(tmp / "other.txt", "kept");
        auto jobText = fixture.job(8.0).dump();

        // The environment is copied with TMPDIR pointed at tmp, so the renderer's rule store
        // folder appears where it can be counted.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            if (std::string(*entry).rfind("TMPDIR=", 0) != 0) environment.emplace_back(*entry);
        }
        environment.push_back("TMPDIR=" + tmp.string());
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        int inPipe[2], outPipe[2];
        ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
        pid_t renderer = fork();
        if (renderer == 0) execRenderer(inPipe[0], outPipe[1], envp.data());
        close(inPipe[0]);
        close(outPipe[1]);
        ASSERT_EQ(write(inPipe[1], jobText.data(), jobText.size()), static_cast<ssize_t>(jobText.size()));
        close(inPipe[1]);

        std::string seen = firstLine(outPipe[0]);
        bool started = seen.find("\"completed\":1,") != std::string::npos;
        EXPECT_TRUE(started) << seen;
        EXPECT_TRUE(std::filesystem::exists(output));
        // Exactly one rule store folder exists while the render runs.
        EXPECT_EQ(ruleFolders(tmp).size(), 1u);

        // Both signals are expected to end the render with code 3, with no output file, no rule
        // store folder, and the unrelated file untouched.
        kill(renderer, signal);
        int status = 0;
        if (waitForExit(renderer, status) == 0) {
            kill(renderer, SIGKILL);
            waitpid(renderer, &status, 0);
            ADD_FAILURE() << "the renderer outlived the signal";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        }
        // Nothing after the progress lines: a cancelled render writes no line.
        char rest[4096];
        ssize_t got = 0;
        while ((got = read(outPipe[0], rest, sizeof rest)) > 0) seen.append(rest, static_cast<std::size_t>(got));
        close(outPipe[0]);
        // The last byte read is a newline, so no partial line was written after the progress
        // lines.
        EXPECT_EQ(seen.back(), '\n');
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_TRUE(ruleFolders(tmp).empty());
        EXPECT_EQ(stagora::test::readFile(tmp / "other.txt"), "kept");
    }
}

TEST_F(InProcessRenderGuiTest, PageWithoutTheInterface) {
    RenderFixture fixture(PageOptions{.withInterface = false});
    // Without window.stagoraExport the render fails with exactly this text and leaves nothing
    // behind.
    EXPECT_EQ(renderFailure(fixture.job()), "The export render page API is unavailable.");
    EXPECT_FALSE(std::filesystem::exists(fixture.folder / "out.mp4"));
    EXPECT_TRUE(rulesFolderEmpty());
}

TEST_F(InProcessRenderGuiTest, RejectedReadyAndServerDown) {
    RenderFixture rejecting(PageOptions{.rejectReady = true});
    auto text = renderFailure(rejecting.job());
    EXPECT_NE(text.find("the export is not ready"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(rejecting.folder / "out.mp4"));
    EXPECT_TRUE(rulesFolderEmpty());

    auto down = rejecting.job();
    int closedPort;
    {
        // A server that is started and destroyed at once yields a loopback port that nothing
        // listens on.
        LoopbackHTTPServer gone([](const LoopbackHTTPServer::Request&) { return LoopbackHTTPServer::Response{}; });
        closedPort = gone.port();
    }
    down["renderURL"] = "http://127.0.0.1:" + std::to_string(closedPort) + "/export/render/abc";
    text = renderFailure(down);
    EXPECT_EQ(text.rfind("The export render page did not load: ", 0), 0u) << text;
    // The fixed prefix must be followed by some detail from the load error.
    EXPECT_GT(text.size(), std::string("The export render page did not load: ").size());
    EXPECT_FALSE(std::filesystem::exists(rejecting.folder / "out.mp4"));
    EXPECT_TRUE(rulesFolderEmpty());
}

TEST_F(InProcessRenderGuiTest, ExistingOutputIsLeftAlone) {
    RenderFixture fixture;
    stagora::test::writeFile(fixture.folder / "out.mp4", "earlier render");
    EXPECT_EQ(renderFailure(fixture.job()), "The video output file already exists.");
    EXPECT_EQ(stagora::test::readFile(fixture.folder / "out.mp4"), "earlier render");
    // The existing file is detected before the page is requested, so the server saw no request.
    EXPECT_TRUE(fixture.server.requests().empty());
}

TEST_F(InProcessRenderGuiTest, AddressSpelledInCapitalsStillRenders) {
    RenderFixture fixture;
    auto document = fixture.job(0.2);
    // A host name in capitals must still reach the loopback server and still get the token on the
    // session path.
    document["renderURL"] = "http://LOCALHOST:" + std::to_string(fixture.server.port()) + "/export/render/abc";
    std::int64_t last = 0;
    EXPECT_EQ(renderFailure(document, [&](std::int64_t completed, std::int64_t) { last = completed; }), "");
    // 0.2 s of song plus the 1 s count-in at 10 captures a second gives 12.
    EXPECT_EQ(last, 12);
    EXPECT_TRUE(std::filesystem::exists(fixture.folder / "out.mp4"));
    EXPECT_TRUE(rulesFolderEmpty());
    bool tokenSeen = false;
    for (const auto& request : fixture.server.requests()) {
        if (request.target == "/api/exports/render-sessions/abc" && request.headers.count("x-stagora-render-token"))
            tokenSeen = true;
    }
    EXPECT_TRUE(tokenSeen);
}

TEST_F(InProcessRenderGuiTest, WebProcessEndingBetweenCaptures) {
    RenderFixture fixture;
    WebFrameCapturer* capturer = nullptr;
    std::int64_t last = 0;
    auto text = renderFailure(
        fixture.job(),
        [&](std::int64_t completed, std::int64_t) {
            last = completed;
            // Ends the web process once the third frame is reported; capturer was set by the
            // capturerCreated hook before any progress.
            if (completed == 3) webkit_web_view_terminate_web_process(capturer->webView());
        },
        [&](WebFrameCapturer& created) { capturer = &created; });
    EXPECT_EQ(text, "The export render page stopped unexpectedly.");
    // Frames the encoder had taken before the capture failed are still reported; no more.
    EXPECT_GE(last, 3);
    EXPECT_LT(last, 20);
    EXPECT_FALSE(std::filesystem::exists(fixture.folder / "out.mp4"));
    EXPECT_TRUE(rulesFolderEmpty());
}

TEST_F(InProcessRenderGuiTest, PageThatNeverAnswersEndsTheRender) {
    RenderFixture fixture(PageOptions{.setFrameDelayMilliseconds = -1});
    // A 500 ms answer limit against a setFrame that never settles.
    auto text = renderFailure(fixture.job(), {}, {}, std::chrono::milliseconds(500));
    EXPECT_EQ(text, "The export render page did not answer in time.");
    EXPECT_FALSE(std::filesystem::exists(fixture.folder / "out.mp4"));
    EXPECT_TRUE(rulesFolderEmpty());
}

TEST_F(InProcessRenderGuiTest, PagesThatWaitForTheirOwnPaintingRenderAtFullSpeed) {
    // Each setFrame takes a few animation frames at most; a window whose page is not
    // painted would leave it waiting until the answer limit ends the render.
    for (auto settle : {PageOptions::Settle::animationFrames, PageOptions::Settle::cssTransition}) {
        SCOPED_TRACE(static_cast<int>(settle));
        RenderFixture fixture(PageOptions{.settle = settle});
        std::int64_t last = 0;
        WebFrameCapturer* capturer = nullptr;
        EXPECT_EQ(renderFailure(
                      fixture.job(),
                      [&](std::int64_t completed, std::int64_t) {
                          last = completed;
                          // When the first frame is reported, the view's window must be mapped and
                          // yet off screen.
                          if (completed == 1) expectShownOffScreen(GTK_WIDGET(capturer->webView()));
                      },
                      [&](WebFrameCapturer& created) { capturer = &created; }, std::chrono::seconds(10)),
                  "");
        EXPECT_EQ(last, 20);
        auto output = fixture.folder / "out.mp4";
        expectColour(centrePixel(output, 10), 0, 255, 40);
        expectColour(centrePixel(output, 45), 100, 155, 40);
        expectColour(centrePixel(output, 59), 180, 75, 40);
        EXPECT_TRUE(rulesFolderEmpty());
    }
}

TEST_F(InProcessRenderGuiTest, EveryFrameShowsTheColourOfItsOwnPosition) {
    // The page paints each position as soon as it is asked to: in the page's
    // background, or on a canvas that covers it. One capture per output frame, each
    // position a colour 23 steps from its neighbours': a frame taken before the page
    // had moved on, or after it had moved further, shows the colour of the next or
    // the last position.
    constexpr int fps = 30;
    // At 30 fps one frame is 1/30 s, so the colour moves 23 steps per frame; position 0.1, three
    // frames into the song, gives v = 69.
    constexpr int colourPerSecond = 23 * fps;
    for (auto settle : {PageOptions::Settle::animationFrames, PageOptions::Settle::canvas}) {
        SCOPED_TRACE(static_cast<int>(settle));
        RenderFixture fixture(PageOptions{.settle = settle, .colourPerSecond = colourPerSecond});
        auto document = fixture.job(1.0);
        // Capturing at the output rate gives one capture per output frame, 60 in all over 2 s.
        document["captureFps"] = fps;
        document["outputFps"] = fps;
        EXPECT_EQ(renderFailure(document), "");
        auto job = VideoRenderJob::decode(document.dump());
        auto pixels = centrePixels(fixture.folder / "out.mp4", 320, 180);
        ASSERT_EQ(pixels.size(), 60u);
        for (std::size_t n = 0; n < pixels.size(); ++n) {
            // job.position(n) gives the position output frame n should show, so each frame is
            // checked against its own colour.
            int v = colourAt(job.position(static_cast<std::int64_t>(n)), colourPerSecond);
            EXPECT_NEAR(pixels[n][0], v, 8) << "frame " << n;
            EXPECT_NEAR(pixels[n][1], 255 - v, 8) << "frame " << n;
            EXPECT_NEAR(pixels[n][2], 40, 8) << "frame " << n;
        }
    }
}

TEST_F(InProcessRenderGuiTest, TheEnginesSnapshotsAreReadWithoutConversion) {
    // Reading a snapshot through the toolkit's conversion costs more than encoding
    // the frame: the engine's snapshots must be textures whose bytes are read as they are.
    RenderFixture fixture;
    WebFrameCapturer::Timing timing;
    timing.navigationTimeout = std::chrono::seconds(120);
    // The capturer is driven directly, without a render, so the snapshot below comes from its own
    // web view.
    WebFrameCapturer capturer(VideoRenderJob::decode(fixture.job().dump()), timing, rules.path());
    capturer.load();
    // Shows position 0.5 before the snapshot, so the centre should be rgb(100, 155, 40).
    capturer.capture(0.5);

    struct Shot {
        bool done = false;
        GdkTexture* texture = nullptr;
    } shot;
    // The snapshot arrives through this callback; the loop below runs the default main context
    // until the callback has filled shot.
    webkit_web_view_get_snapshot(
        capturer.webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* shot = static_cast<Shot*>(data);
            shot->texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            shot->done = true;
        },
        &shot);
    while (!shot.done) g_main_context_iteration(nullptr, TRUE);
    ASSERT_NE(shot.texture, nullptr);
    EXPECT_TRUE(stagora::TexturePixels::readsDirectly(shot.texture));

    const int width = gdk_texture_get_width(shot.texture), height = gdk_texture_get_height(shot.texture);
    // A tightly packed stride of four bytes per pixel for both buffers.
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> expected(stride * height), read(stride * height);
    gdk_texture_download(shot.texture, expected.data(), stride);
    // The direct read must give the same bytes as the toolkit's own download.
    stagora::TexturePixels::copy(shot.texture, read.data(), stride);
    g_object_unref(shot.texture);
    EXPECT_TRUE(read == expected);
    // The page's colour at position 0.5, as the encoder receives it: B, G, R, A.
    const std::uint8_t* centre = read.data() + (height / 2) * stride + (width / 2) * 4;
    EXPECT_EQ(std::vector<int>(centre, centre + 4), (std::vector<int>{40, 155, 100, 255}));
    capturer.close();
}
