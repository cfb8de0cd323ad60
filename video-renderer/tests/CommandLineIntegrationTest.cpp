#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "TestSupport.h"

using stagora::test::runProcess;
using stagora::test::TemporaryFolder;
using stagora::test::videoRendererPath;
using json = nlohmann::json;

namespace {

const std::string kUsageLine =
    "StagoraVideoRenderer: usage: StagoraVideoRenderer render < job.json\n"
    "       StagoraVideoRenderer probe <file.mp4>\n";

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

    const std::vector<std::vector<std::string>> wrong = {
        {}, {"--version", "x"}, {"Render"}, {"render", "extra"}, {"probe"}, {"probe", "a.mp4", "b.mp4"}, {"help"},
    };
    for (const auto& arguments : wrong) {
        std::vector<std::string> all = {videoRendererPath()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto result = runProcess(all);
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
    std::string exact = text + std::string(65536 - text.size(), ' ');
    auto result = runProcess({videoRendererPath(), "render"}, exact);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "StagoraVideoRenderer: The video render job has an invalid render URL.\n");

    result = runProcess({videoRendererPath(), "render"}, exact + " ");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "StagoraVideoRenderer: the render job is too large\n");

    result = runProcess({videoRendererPath(), "render"}, "");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "StagoraVideoRenderer: The video render job has an invalid JSON payload.\n");
    EXPECT_EQ(result.out, "");

    document = job((folder / "out.mp4").string());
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
    auto made = runProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=1",
                            "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-ac", "2", "-c:v", "libx264",
                            "-c:a", "aac", "-shortest", file.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto result = runProcess({videoRendererPath(), "probe", file.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    auto line = json::parse(result.out);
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
    EXPECT_EQ(missing.err, "StagoraVideoRenderer: No such file or directory\n");
}

TEST(CommandLineIntegrationTest, ProbeWithoutAKnownDurationFails) {
    // A stream read through a pipe has no length to take a duration from; the
    // description cannot be written as JSON, and that is a failure, not silence.
    std::signal(SIGPIPE, SIG_IGN);  // the probe may stop reading before the stream ends
    TemporaryFolder folder;
    auto sound = stagora::test::readFile(stagora::test::writeDamagedAac(folder.path()).parent_path() / "clean.aac");
    auto fifo = folder / "stream.aac";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread feeder([&] {
        // Opening without a reader fails at once; wait for the probe to open its end, but not for ever.
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 2000; ++tries) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0) return;
        fcntl(fd, F_SETFL, 0);
        (void)!write(fd, sound.data(), sound.size());
        close(fd);
    });
    auto result = runProcess({videoRendererPath(), "probe", fifo.string()});
    feeder.join();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "StagoraVideoRenderer: The video description cannot be written as JSON.\n");
}
