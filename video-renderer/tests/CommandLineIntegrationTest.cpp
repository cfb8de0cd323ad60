/*
 * Runs the renderer binary as a child process and checks its exit codes, standard output and exact
 * error lines. The cases cover version and usage handling, the job size limit, job validation, and
 * probe output for real files, raw streams, address-like names and files that are not regular.
 * Test media is made with the ffmpeg command line, and runProcess returns the child's out, err and
 * exit code.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "LoopbackHTTPServer.h"
#include "TestSupport.h"

using stagora::test::runProcess;
using stagora::test::TemporaryFolder;
using stagora::test::videoRendererPath;
using json = nlohmann::json;

namespace {

// The expected usage error: the prefix fail adds, the two-line usage text and the final line feed.
const std::string kUsageLine =
    "StagoraVideoRenderer: usage: StagoraVideoRenderer render < job.json\n"
    "       StagoraVideoRenderer probe <file.mp4>\n";

// A base job document; each test changes single fields of it to reach one validation error.
json job(const std::string& outputPath) {
    return json{
        {"renderURL", "http://127.0.0.1:9/export/render/abc"},
        {"sessionToken", "0123456789abcdef"},
        {"backingAudioPath", "/nonexistent/backing.wav"},
        {"outputPath", outputPath},
        {"width", 320},
        {"height", 180},
        {"captureFps", 10},
        {"outputFps", 30},
        {"songStartTime", 0},
        {"songDurationSeconds", 1},
        {"countIn", {{"durationSeconds", 1}, {"clickOffsetsSeconds", {0}}, {"accentIndex", 0}}},
    };
}

}  // namespace

TEST(CommandLineIntegrationTest, VersionAndUsage) {
    auto version = runProcess({videoRendererPath(), "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "1\n");
    EXPECT_EQ(version.err, "");

    // Each list differs from an accepted form by case, count or name, and every one must give exit
    // code 2 and exactly the usage line.
    const std::vector<std::vector<std::string>> wrong = {
        {}, {"--version", "x"}, {"Render"}, {"render", "extra"}, {"probe"}, {"probe", "a.mp4", "b.mp4"}, {"help"},
    };
    for (const auto& arguments : wrong) {
        std::vector<std::string> all = {videoRendererPath()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto result = runProcess(all);
        // The argument count is printed to tell failing cases apart.
        EXPECT_EQ(result.exitCode, 2) << arguments.size();
        EXPECT_EQ(result.err, kUsageLine);
        EXPECT_EQ(result.out, "");
    }
}

TEST(CommandLineIntegrationTest, JobSizeLimitAndInvalidJobs) {
    TemporaryFolder folder;
    // A job with a wrong address, padded to exactly the limit: read whole and decoded.
    auto document = job((folder / "out.mp4").string());
    document["renderURL"] = "http://example.test/export/render/abc";
    std::string text = document.dump();
    // Spaces pad the JSON to exactly 65536 bytes, the reader's limit, so the whole job is read and
    // decoding gets as far as the URL check.
    std::string exact = text + std::string(65536 - text.size(), ' ');
    auto result = runProcess({videoRendererPath(), "render"}, exact);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "StagoraVideoRenderer: The video render job has an invalid render URL.\n");

    // One byte more, 65537, is past the limit, so the size error comes before any decoding.
    result = runProcess({videoRendererPath(), "render"}, exact + " ");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "StagoraVideoRenderer: the render job is too large\n");

    // Empty input is zero bytes, within the limit, so it fails as invalid JSON rather than as too
    // large.
    result = runProcess({videoRendererPath(), "render"}, "");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "StagoraVideoRenderer: The video render job has an invalid JSON payload.\n");
    EXPECT_EQ(result.out, "");

    document = job((folder / "out.mp4").string());
    // A capture rate of 24 with an output rate of 60 must be refused as an invalid frame rate
    // before any output file exists.
    document["captureFps"] = 24;
    document["outputFps"] = 60;
    result = runProcess({videoRendererPath(), "render"}, document.dump());
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "StagoraVideoRenderer: The video render job has an invalid frame rate.\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(folder / "out.mp4"));
}

TEST(CommandLineIntegrationTest, ProbePrintsOneSortedLine) {
    TemporaryFolder folder;
    auto file = folder / "clip.mp4";
    // Builds a one-second 320x180, 30 fps H.264 video with a 48 kHz stereo AAC track from ffmpeg's
    // test sources.
    auto made = runProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=1",
                            "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-ac", "2", "-c:v", "libx264",
                            "-c:a", "aac", "-shortest", file.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto result = runProcess({videoRendererPath(), "probe", file.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    // Exactly one line feed means the whole description is a single line.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    auto line = json::parse(result.out);
    // Re-dumping the parsed line must give the same bytes, which holds only for compact output
    // with keys in nlohmann::json's own sorted order.
    EXPECT_EQ(line.dump() + "\n", result.out);  // compact, keys sorted
    EXPECT_EQ(line["video"]["codec"], "h264");
    EXPECT_EQ(line["video"]["width"], 320);
    EXPECT_EQ(line["video"]["frameRate"], 30.0);
    EXPECT_EQ(line["audio"], (json{{"channels", 2}, {"codec", "aac"}, {"sampleRate", 48000.0}}));

    // A relative path is taken from the working folder.
    auto relative = runProcess({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" probe clip.mp4", "sh",
                                folder.path().string(), videoRendererPath()});
    EXPECT_EQ(relative.exitCode, 0) << relative.err;
    EXPECT_EQ(relative.out, result.out);

    auto missing = runProcess({videoRendererPath(), "probe", (folder / "missing.mp4").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "");
    // The system's error text for a missing file comes through unchanged after the prefix.
    EXPECT_EQ(missing.err, "StagoraVideoRenderer: No such file or directory\n");
}

TEST(CommandLineIntegrationTest, ProbeWithoutAKnownDurationFails) {
    // A raw H.264 stream has no container to take a duration from; the description
    // cannot be written as JSON, and that is a failure, not silence.
    TemporaryFolder folder;
    auto stream = folder / "stream.h264";
    auto made = runProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=1",
                            "-c:v", "libx264", "-f", "h264", stream.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto result = runProcess({videoRendererPath(), "probe", stream.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    // Exit code 1 with the message probeCommand gives when writeLine refuses the description.
    EXPECT_EQ(result.err, "StagoraVideoRenderer: The video description cannot be written as JSON.\n");
}

TEST(CommandLineIntegrationTest, ProbeTakesEveryNameAsALocalFile) {
    TemporaryFolder folder;
    auto clip = folder / "clip.mp4";
    auto made = runProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=1",
                            "-c:v", "libx264", clip.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string bytes = stagora::test::readFile(clip);
    auto expected = runProcess({videoRendererPath(), "probe", clip.string()});
    ASSERT_EQ(expected.exitCode, 0) << expected.err;

    // A loopback server that would serve the clip; its request log shows whether the probe fetched
    // anything.
    stagora::test::LoopbackHTTPServer server([&](const stagora::test::LoopbackHTTPServer::Request&) {
        return stagora::test::LoopbackHTTPServer::Response{200, "video/mp4", bytes};
    });
    const std::string address = server.origin() + "/clip.mp4";
    auto probeIn = [&](const std::string& name) {
        return runProcess({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" probe \"$3\"", "sh", folder.path().string(),
                           videoRendererPath(), name});
    };

    // An address names no file here, and nothing is fetched.
    auto absent = probeIn(address);
    EXPECT_EQ(absent.exitCode, 1);
    EXPECT_EQ(absent.err, "StagoraVideoRenderer: No such file or directory\n");
    EXPECT_TRUE(server.requests().empty());

    // The same name, and one with a colon, as paths to files that do exist.
    std::filesystem::create_directories(folder / "http:" / ("127.0.0.1:" + std::to_string(server.port())));
    std::filesystem::copy_file(clip, folder / "http:" / ("127.0.0.1:" + std::to_string(server.port())) / "clip.mp4");
    std::filesystem::copy_file(clip, folder / "a:b.mp4");
    // Each name must probe exactly like the original clip, and the server must still have seen no
    // request.
    for (const std::string& name : {address, std::string("a:b.mp4"), (folder / "a:b.mp4").string()}) {
        auto result = probeIn(name);
        EXPECT_EQ(result.exitCode, 0) << name << ": " << result.err;
        EXPECT_EQ(result.out, expected.out) << name;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(CommandLineIntegrationTest, ProbeRefusesWhatIsNotARegularFileAtOnce) {
    TemporaryFolder folder;
    auto fifo = folder / "pipe.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer ever comes
    auto socketPath = folder / "socket.mp4";
    // A listening Unix socket bound at a .mp4 path, another kind of file that is not regular.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::filesystem::create_directory(folder / "folder.mp4");
    // A fifo, a socket, a character device and a folder each must fail with the regular-file
    // message; each run is given 20 seconds, so a probe that blocks on opening shows up as a
    // failure.
    for (const std::string& path : {fifo.string(), socketPath.string(), std::string("/dev/zero"),
                                   (folder / "folder.mp4").string()}) {
        auto result = runProcess({videoRendererPath(), "probe", path}, {}, std::chrono::seconds(20));
        EXPECT_EQ(result.exitCode, 1) << path;
        EXPECT_EQ(result.out, "") << path;
        EXPECT_EQ(result.err, "StagoraVideoRenderer: The file is not a regular file.\n") << path;
    }
    close(listener);
}
