/*
 * Tests how VideoRenderJob::decode validates a JSON job and reports the first offending field. It
 * also covers how the decoded job derives its frame count, song positions and origins. Each table
 * case edits a fresh copy of one valid job and expects a field name, or an empty string when the
 * job must be accepted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "VideoRenderJob.h"

using stagora::VideoRenderJob;
using json = nlohmann::json;

namespace {

// Baseline job that passes every check. The token uses underscores and hyphens, and its count-in
// lasts 2 s with four clicks.
json validJob() {
    return json{
        {"renderURL", "http://127.0.0.1:4317/export/render/abc"},
        {"sessionToken", "token-0123456789_abcdef"},
        {"backingAudioPath", "/tmp/backing.wav"},
        {"outputPath", "/tmp/out.mp4"},
        {"width", 1920},
        {"height", 1080},
        {"captureFps", 30},
        {"outputFps", 30},
        {"songStartTime", 0.0},
        {"songDurationSeconds", 10.0},
        {"countIn", {{"durationSeconds", 2.0}, {"clickOffsetsSeconds", {0.0, 0.5, 1.0, 1.5}}, {"accentIndex", 0}}},
    };
}

// Returns the field named by the first Failure thrown, or "" when decoding succeeds. Exceptions
// other than Failure escape and fail the test.
std::string failureField(const json& document) {
    try {
        VideoRenderJob::decode(document.dump());
    } catch (const VideoRenderJob::Failure& failure) {
        return failure.field();
    }
    return "";
}

struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* expected;  // "" when the job must be accepted
};

// Builds count identical offsets, used to test the click limit and repeated clicks.
std::vector<double> offsets(int count, double value) {
    return std::vector<double>(static_cast<std::size_t>(count), value);
}

}  // namespace

TEST(VideoRenderJobTest, ValidationTable) {
    const std::vector<Case> cases = {
        {"extra keys at both levels", [](json& j) { j["extra"] = 1; j["countIn"]["more"] = "x"; }, ""},
        {"missing accentIndex", [](json& j) { j["countIn"].erase("accentIndex"); }, "JSON payload"},
        {"missing outputPath", [](json& j) { j.erase("outputPath"); }, "JSON payload"},
        {"null value", [](json& j) { j["songStartTime"] = nullptr; }, "JSON payload"},
        {"null accent", [](json& j) { j["countIn"]["accentIndex"] = nullptr; }, "JSON payload"},
        {"string for a number", [](json& j) { j["width"] = "1920"; }, "JSON payload"},
        {"fraction for an integer", [](json& j) { j["width"] = 1920.0; }, "JSON payload"},
        {"boolean for a number", [](json& j) { j["songDurationSeconds"] = true; }, "JSON payload"},
        {"count-in not an object", [](json& j) { j["countIn"] = json::array(); }, "JSON payload"},
        {"offset not a number", [](json& j) { j["countIn"]["clickOffsetsSeconds"] = {0.0, "1"}; }, "JSON payload"},
        {"unparsable URL", [](json& j) { j["renderURL"] = "http://127.0.0.1:4317/export/render/a b"; }, "JSON payload"},
        {"bad port", [](json& j) { j["renderURL"] = "http://127.0.0.1:99999/export/render/a"; }, "JSON payload"},
        {"URL and token both wrong", [](json& j) { j["renderURL"] = "ftp://127.0.0.1/export/render/a"; j["sessionToken"] = "x"; }, "render URL"},
        {"capitals and port 9", [](json& j) { j["renderURL"] = "HTTPS://LOCALHOST:9/export/render/abc"; }, ""},
        {"no port", [](json& j) { j["renderURL"] = "http://localhost/export/render/abc"; }, ""},
        {"nothing after prefix", [](json& j) { j["renderURL"] = "http://127.0.0.1:1/export/render/"; }, "render URL"},
        {"two segments", [](json& j) { j["renderURL"] = "http://127.0.0.1:1/export/render/a/b"; }, "render URL"},
        {"encoded slash", [](json& j) { j["renderURL"] = "http://127.0.0.1:1/export/render/a%2Fb"; }, "render URL"},
        {"query", [](json& j) { j["renderURL"] = "http://127.0.0.1:1/export/render/a?x=1"; }, "render URL"},
        {"empty query", [](json& j) { j["renderURL"] = "http://127.0.0.1:1/export/render/a?"; }, "render URL"},
        {"fragment", [](json& j) { j["renderURL"] = "http://127.0.0.1:1/export/render/a#f"; }, "render URL"},
        {"user", [](json& j) { j["renderURL"] = "http://me@127.0.0.1:1/export/render/a"; }, "render URL"},
        {"password", [](json& j) { j["renderURL"] = "http://me:pw@127.0.0.1:1/export/render/a"; }, "render URL"},
        {"IPv6 loopback", [](json& j) { j["renderURL"] = "http://[::1]:1/export/render/a"; }, "render URL"},
        {"other loopback", [](json& j) { j["renderURL"] = "http://127.0.0.2:1/export/render/a"; }, "render URL"},
        {"other host", [](json& j) { j["renderURL"] = "http://example.test/export/render/a"; }, "render URL"},
        {"scheme ftp", [](json& j) { j["renderURL"] = "ftp://127.0.0.1/export/render/a"; }, "render URL"},
        {"relative", [](json& j) { j["renderURL"] = "/export/render/a"; }, "render URL"},
        {"wrong prefix", [](json& j) { j["renderURL"] = "http://127.0.0.1/export/renders/a"; }, "render URL"},
        {"token of 16", [](json& j) { j["sessionToken"] = std::string(16, 'a'); }, ""},
        {"token of 256", [](json& j) { j["sessionToken"] = std::string(256, 'Z'); }, ""},
        {"token of 15", [](json& j) { j["sessionToken"] = std::string(15, 'a'); }, "session token"},
        {"token of 257", [](json& j) { j["sessionToken"] = std::string(257, 'a'); }, "session token"},
        {"token with space", [](json& j) { j["sessionToken"] = "abcdefgh ijklmnop"; }, "session token"},
        {"token with full stop", [](json& j) { j["sessionToken"] = "abcdefgh.ijklmnop"; }, "session token"},
        {"token with non-ASCII letter", [](json& j) { j["sessionToken"] = "abcdefghijklmno\xC3\xA9"; }, "session token"},
        {"relative backing", [](json& j) { j["backingAudioPath"] = "backing.wav"; }, "backing audio path"},
        {"capital MP4", [](json& j) { j["outputPath"] = "/tmp/OUT.MP4"; }, ""},
        {"relative output", [](json& j) { j["outputPath"] = "out.mp4"; }, "output path"},
        {"output mov", [](json& j) { j["outputPath"] = "/tmp/out.mov"; }, "output path"},
        {"smallest size", [](json& j) { j["width"] = 16; j["height"] = 16; }, ""},
        {"largest size", [](json& j) { j["width"] = 7680; j["height"] = 4320; }, ""},
        {"width 7681", [](json& j) { j["width"] = 7681; }, "frame size"},
        {"width 15", [](json& j) { j["width"] = 15; }, "frame size"},
        {"odd width", [](json& j) { j["width"] = 1921; }, "frame size"},
        {"height 4322", [](json& j) { j["height"] = 4322; }, "frame size"},
        {"30 to 60", [](json& j) { j["captureFps"] = 30; j["outputFps"] = 60; }, ""},
        {"24 to 60", [](json& j) { j["captureFps"] = 24; j["outputFps"] = 60; }, "frame rate"},
        {"capture 0", [](json& j) { j["captureFps"] = 0; }, "frame rate"},
        {"output 61", [](json& j) { j["captureFps"] = 1; j["outputFps"] = 61; }, "frame rate"},
        {"capture 61", [](json& j) { j["captureFps"] = 61; j["outputFps"] = 61; }, "frame rate"},
        {"start negative zero", [](json& j) { j["songStartTime"] = -0.0; }, ""},
        {"start negative", [](json& j) { j["songStartTime"] = -0.001; }, "song start"},
        {"duration 14400", [](json& j) { j["songDurationSeconds"] = 14400; }, ""},
        {"duration 0", [](json& j) { j["songDurationSeconds"] = 0; }, "song duration"},
        {"duration above", [](json& j) { j["songDurationSeconds"] = 14400.001; }, "song duration"},
        {"duration negative", [](json& j) { j["songDurationSeconds"] = -1; }, "song duration"},
        {"count-in 60", [](json& j) { j["countIn"]["durationSeconds"] = 60; }, ""},
        {"count-in 0", [](json& j) { j["countIn"]["durationSeconds"] = 0; }, "count-in duration"},
        {"count-in 60.5", [](json& j) { j["countIn"]["durationSeconds"] = 60.5; }, "count-in duration"},
        {"no clicks", [](json& j) { j["countIn"]["clickOffsetsSeconds"] = json::array(); }, "count-in clicks"},
        {"33 clicks", [](json& j) { j["countIn"]["clickOffsetsSeconds"] = offsets(33, 0.1); }, "count-in clicks"},
        {"32 repeated clicks", [](json& j) { j["countIn"]["clickOffsetsSeconds"] = offsets(32, 0.1); }, ""},
        {"unordered clicks", [](json& j) { j["countIn"]["clickOffsetsSeconds"] = {1.5, 0.0, 1.0}; }, ""},
        {"click at duration", [](json& j) { j["countIn"]["clickOffsetsSeconds"] = {0.0, 2.0}; }, "count-in clicks"},
        {"negative click", [](json& j) { j["countIn"]["clickOffsetsSeconds"] = {-0.1}; }, "count-in clicks"},
        {"accent -1", [](json& j) { j["countIn"]["accentIndex"] = -1; }, ""},
        {"accent 99", [](json& j) { j["countIn"]["accentIndex"] = 99; }, ""},
    };
    // Each case starts from an unchanged baseline, so edits never carry over between cases.
    for (const auto& c : cases) {
        json document = validJob();
        c.change(document);
        EXPECT_EQ(failureField(document), c.expected) << c.name;
    }
}

TEST(VideoRenderJobTest, DocumentsThatAreNotJobObjects) {
    // Empty text, a non-object, malformed JSON, null and a wrongly typed field all give the same
    // message.
    for (const char* text : {"", "[]", "42", "{", "null", "{\"renderURL\": 1}"}) {
        try {
            VideoRenderJob::decode(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const VideoRenderJob::Failure& failure) {
            EXPECT_STREQ(failure.what(), "The video render job has an invalid JSON payload.") << text;
        }
    }
}

TEST(VideoRenderJobTest, DecodesEveryFieldAndWritesThemBack) {
    auto job = VideoRenderJob::decode(validJob().dump());
    EXPECT_EQ(job.renderURL, "http://127.0.0.1:4317/export/render/abc");
    EXPECT_EQ(job.width, 1920);
    EXPECT_EQ(job.countIn.clickOffsetsSeconds, (std::vector<double>{0.0, 0.5, 1.0, 1.5}));
    // Decoding the job's own JSON output must give an equal job.
    EXPECT_EQ(VideoRenderJob::decode(job.toJSON().dump()), job);
}

TEST(VideoRenderJobTest, FrameCountAndPositions) {
    auto document = validJob();
    document["songStartTime"] = 12.5;
    auto job = VideoRenderJob::decode(document.dump());
    // The count-in of 2 s plus the 10 s song gives 12 s, and 12 × 30 fps gives 360 frames.
    EXPECT_EQ(job.frameCount(), 360);
    EXPECT_DOUBLE_EQ(job.totalDurationSeconds(), 12.0);
    EXPECT_EQ(job.position(0), 12.5);
    // Up to frame 60 (60 / 30 = 2.0 s) the count-in is still playing, so the position stays at
    // songStartTime.
    EXPECT_EQ(job.position(59), 12.5);
    EXPECT_EQ(job.position(60), 12.5);
    // After the count-in, position = start + frame / 30 − 2.
    EXPECT_DOUBLE_EQ(job.position(61), 12.5 + (61.0 / 30.0 - 2.0));

    document["countIn"]["durationSeconds"] = 0.5;
    document["countIn"]["clickOffsetsSeconds"] = {0.0};
    document["songDurationSeconds"] = 0.01;
    document["captureFps"] = 1;
    document["outputFps"] = 1;
    // A count-in of 0.5 s plus a song of 0.01 s at 1 fps gives 0.51 s. The result is 1 frame, so
    // the partial frame is not dropped to 0.
    EXPECT_EQ(VideoRenderJob::decode(document.dump()).frameCount(), 1);

    document["countIn"]["durationSeconds"] = 60;
    document["songDurationSeconds"] = 14400;
    document["captureFps"] = 60;
    document["outputFps"] = 60;
    // The largest allowed values give (60 + 14400) × 60 = 867600 frames.
    EXPECT_EQ(VideoRenderJob::decode(document.dump()).frameCount(), 867600);
}

TEST(VideoRenderJobTest, AllowedOriginKeepsTheHostAsWritten) {
    auto document = validJob();
    document["renderURL"] = "HTTPS://LOCALHOST:9/export/render/abc";
    auto job = VideoRenderJob::decode(document.dump());
    // allowedOrigin lowercases only the scheme and keeps the host's case, while canonicalOrigin
    // lowercases the host too.
    EXPECT_EQ(job.allowedOrigin(), "https://LOCALHOST:9");
    EXPECT_EQ(job.canonicalOrigin(), "https://localhost:9");

    document["renderURL"] = "http://Localhost:80/export/render/abc";
    job = VideoRenderJob::decode(document.dump());
    EXPECT_EQ(job.allowedOrigin(), "http://Localhost:80");
    // canonicalOrigin drops the default port 80, but allowedOrigin keeps ":80" as written.
    EXPECT_EQ(job.canonicalOrigin(), "http://localhost");

    document["renderURL"] = "http://127.0.0.1/export/render/abc";
    // When the URL has no port, none is added.
    EXPECT_EQ(VideoRenderJob::decode(document.dump()).allowedOrigin(), "http://127.0.0.1");
}
