/*
 * Tests the writers of the presenter's line protocol against real pipes. KaraokeNativeOutput
 * writes one encoded record under a byte limit and reports each failure as an unavailable
 * KaraokeSafetyProtocolError. KaraokeStatusEmitter turns state changes into status lines through a
 * shared KaraokeLineWriter, skips repeats, and calls its failure callback when a write fails. A
 * frame bridge and an emitter share one pipe to show that nothing follows a line that was only
 * partly written. fittingError is checked to cut error texts at character boundaries to the
 * longest start that still fits.
 */
#include <gtest/gtest.h>

#include "KaraokeFrameBridge.h"
#include "KaraokeLineWriter.h"
#include "KaraokeNativeOutput.h"
#include "KaraokeSafetyEvent.h"
#include "KaraokePresenterStatus.h"
#include "KaraokeSafetyProtocolError.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

using namespace stagora;

namespace {

// Owns both ends of a pipe and closes whichever are still open. A test that closes an end by hand
// sets it to -1 so it is not closed twice.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Switches the read end to non-blocking and reads until a read would wait, so it returns only
    // what is buffered now. The read end stays non-blocking afterwards.
    std::string drain() const {
        const int flags = ::fcntl(read, F_GETFL);
        ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(read, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
};

struct Padded {
    std::string text;
    nlohmann::ordered_json toJSON() const { return nlohmann::ordered_json{{"text", text}}; }
};

// Returns the message of an unavailable protocol error thrown by f, or an empty string when f
// returns. Any other exception escapes to the test.
std::string unavailableText(const std::function<void()>& f) {
    try {
        f();
    } catch (const KaraokeSafetyProtocolError& e) {
        EXPECT_EQ(e.kind(), KaraokeSafetyProtocolError::Kind::unavailable);
        return e.what();
    }
    return "";
}

}  // namespace

TEST(KaraokeNativeOutputTest, LimitCountsTheNewlineAndRefusesWithoutWriting) {
    Pipe pipe;
    // {"text":"…"} plus the newline: 12 bytes of frame around the text.
    const Padded exact{std::string(100 - 12, 'x')};
    ASSERT_EQ(KaraokePresenterProtocolEncoder::line(exact).size(), 100u);
    // 88 x's give a line of exactly 100 bytes, newline included, which the limit still admits. One
    // byte more is refused, and nothing reaches the pipe.
    KaraokeNativeOutput::write(exact, 100, pipe.write);
    EXPECT_EQ(pipe.drain(), KaraokePresenterProtocolEncoder::line(exact));

    const Padded over{exact.text + "x"};
    EXPECT_EQ(unavailableText([&] { KaraokeNativeOutput::write(over, 100, pipe.write); }),
              "Native karaoke protocol line exceeds its size limit.");
    EXPECT_EQ(pipe.drain(), "");
}

TEST(KaraokeNativeOutputTest, FullOrClosedPipeFailsAtOnce) {
    // With SIGPIPE ignored, writing to a pipe with no reader fails with an error instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe full;
    KaraokeNativeOutput::makeNonBlocking(full.write);
    const Padded line{std::string(1000, 'y')};
    std::string failure;
    // Because the write end is non-blocking, a write fails once the pipe is full instead of
    // waiting. 10000 lines of over 1000 bytes are far more than the pipe holds.
    for (int i = 0; i < 10000 && failure.empty(); ++i) {
        failure = unavailableText([&] { KaraokeNativeOutput::write(line, 16384, full.write); });
    }
    EXPECT_EQ(failure, "Native karaoke output pipe is unavailable.");

    Pipe closed;
    ::close(closed.read);
    closed.read = -1;
    EXPECT_EQ(unavailableText([&] { KaraokeNativeOutput::write(line, 16384, closed.write); }),
              "Native karaoke output pipe is unavailable.");

    EXPECT_EQ(unavailableText([] { KaraokeNativeOutput::makeNonBlocking(-1); }),
              "Native karaoke output pipe could not be configured.");
}

TEST(KaraokeStatusEmitterTest, NeverRepeatsTheLastLine) {
    Pipe pipe;
    int failures = 0;
    KaraokeStatusEmitter emitter("DISPLAY", [&] { ++failures; }, std::make_shared<KaraokeLineWriter>(pipe.write));
    emitter.emit(KaraokePresenterState::active);
    // The same state with no error is skipped, but a change in the error text alone, as from A to
    // B/C, is written.
    emitter.emit(KaraokePresenterState::active);
    emitter.emit(KaraokePresenterState::occluded);
    emitter.emit(KaraokePresenterState::active);
    emitter.emit(KaraokePresenterState::failed, "A");
    emitter.emit(KaraokePresenterState::failed, "A");
    emitter.emit(KaraokePresenterState::failed, "B/C");
    EXPECT_EQ(pipe.drain(),
              "{\"state\":\"active\",\"displayId\":\"DISPLAY\"}\n"
              "{\"state\":\"occluded\",\"displayId\":\"DISPLAY\"}\n"
              "{\"state\":\"active\",\"displayId\":\"DISPLAY\"}\n"
              "{\"state\":\"failed\",\"displayId\":\"DISPLAY\",\"error\":\"A\"}\n"
              "{\"state\":\"failed\",\"displayId\":\"DISPLAY\",\"error\":\"B\\/C\"}\n");
    EXPECT_EQ(failures, 0);
}

TEST(KaraokeStatusEmitterTest, FailedWriteEndsThePresenterAndStillCounts) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    ::close(pipe.read);
    pipe.read = -1;
    int failures = 0;
    KaraokeStatusEmitter emitter("D", [&] { ++failures; }, std::make_shared<KaraokeLineWriter>(pipe.write));
    emitter.emit(KaraokePresenterState::waitingForDisplay);
    // The failed write runs the callback once, yet the state is still recorded as the last one.
    // Repeating it therefore writes nothing and does not fail again.
    EXPECT_EQ(failures, 1);
    ASSERT_TRUE(emitter.lastStatus().has_value());
    EXPECT_EQ(emitter.lastStatus()->state, KaraokePresenterState::waitingForDisplay);
    emitter.emit(KaraokePresenterState::waitingForDisplay);
    EXPECT_EQ(failures, 1);
}

TEST(KaraokeStatusEmitterTest, AnErrorTooLongForTheLineIsCutToFit) {
    Pipe pipe;
    // The enlarged pipe holds the whole status line, so drain reads it in one piece.
    ASSERT_GE(::fcntl(pipe.write, F_SETPIPE_SZ, 65536), 65536);
    int failures = 0;
    KaraokeStatusEmitter emitter("D", [&] { ++failures; }, std::make_shared<KaraokeLineWriter>(pipe.write));
    std::string description;
    for (int i = 0; i < 20000; ++i) description += "\xD0\x96";
    emitter.emit(KaraokePresenterState::failed, description);
    EXPECT_EQ(failures, 0);
    const std::string line = pipe.drain();
    EXPECT_LE(line.size(), KaraokePresenterStatus::maximumLineBytes);
    const auto status = KaraokePresenterStatus::fromJSON(nlohmann::json::parse(line));
    ASSERT_TRUE(status.error.has_value());
    // The description is 40000 bytes. Keeping over 16000 shows the cut fills the line close to its
    // limit, and the prefix check shows the cut keeps the start.
    EXPECT_GT(status.error->size(), 16000u);
    EXPECT_EQ(description.compare(0, status.error->size(), *status.error), 0);
}

TEST(KaraokePresenterStatusTest, DecodesWhatItEncodes) {
    const KaraokePresenterStatus status{KaraokePresenterState::waitingForDisplay, "X", std::nullopt};
    const auto json = nlohmann::json::parse(KaraokePresenterProtocolEncoder::line(status));
    EXPECT_EQ(KaraokePresenterStatus::fromJSON(json), status);
    EXPECT_ANY_THROW(KaraokePresenterStatus::fromJSON(nlohmann::json{{"state", "paused"}, {"displayId", "X"}}));
}

TEST(KaraokeLineWriterTest, AfterAFragmentNeitherFrameNorStatusLinesReachThePipe) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    // A small non-blocking pipe can be filled, and then less room can be freed than the frame line
    // needs.
    ASSERT_GE(::fcntl(pipe.write, F_SETPIPE_SZ, 16384), 16384);
    KaraokeNativeOutput::makeNonBlocking(pipe.write);
    // The presenter's two writers of standard output, sharing it as the coordinator wires them.
    auto output = std::make_shared<KaraokeLineWriter>(pipe.write);
    int statusFailures = 0;
    int terminations = 0;
    KaraokeStatusEmitter emitter("D", [&] { ++statusFailures; }, output);
    const KaraokeFrameBridge bridge(
        "D", [](const std::string&) { return true; }, [](const KaraokeFrameMessage&) { return true; },
        [output](const KaraokePresenterFrameEvent& event, std::size_t limit) { output->write(event, limit); },
        [&] { ++terminations; });
    // 2000 characters of three bytes: a frame line of about 6 KB, more than one atomic pipe write.
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "\xE6\x97\xA5";
    const nlohmann::json body = {{"renderState", "loading"},
                                 {"error", text},
                                 {"frame",
                                  {{"serverInstanceId", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                   {"publicationRevision", 2},
                                   {"frameId", "0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF"},
                                   {"preparedAtMs", 5}}}};
    const KaraokeScriptMessage message{"stagoraFrame", true, std::string("http://127.0.0.1:1/karaoke/presenter"), body};

    // Earlier output that the reader has not taken yet fills the pipe; then the reader takes part
    // of it and stops, leaving room for part of the next line but not all of it.
    const std::string earlier(128, 'e');
    // Writes of 128 bytes go in whole or not at all, so this loop stops with the pipe full.
    while (::write(pipe.write, earlier.data(), earlier.size()) > 0) {
    }
    char taken[5000];
    // Taking 5000 bytes leaves room for only part of the roughly 6 KB frame line. The writer is
    // then left holding a fragment, and the bridge's termination callback runs.
    ASSERT_EQ(::read(pipe.read, taken, sizeof taken), static_cast<ssize_t>(sizeof taken));
    bridge.didReceive(message);
    ASSERT_TRUE(output->holdsFragment());
    EXPECT_EQ(terminations, 1);
    // Later the reader takes everything there is, the fragment too, and waits for the rest.
    const std::string received = pipe.drain();
    ASSERT_NE(received.find("{\"event\":\"frame\""), std::string::npos);
    EXPECT_NE(received.back(), '\n');

    // The failure that follows is not reported on top of the fragment, nor is any later frame.
    emitter.emit(KaraokePresenterState::failed, "Native karaoke output pipe is unavailable.");
    EXPECT_EQ(statusFailures, 1);
    bridge.didReceive(message);
    // A second frame runs the termination callback again and also writes nothing.
    EXPECT_EQ(terminations, 2);
    EXPECT_EQ(pipe.drain(), "");
}

TEST(KaraokeProtocolEncoderTest, ErrorTextsAreCutBetweenCharactersSoTheirLineFits) {
    const KaraokeRenderedFrame frame{"6F9619FF-8B86-D011-B42D-00C04FC964FF", 2, "0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF", 5};
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
                               "\xF0\x9F\x91\xA6";  // one character of 25 bytes
    struct Case {
        const char* name;
        std::string unit;  // one character, repeated to make the text
        std::size_t count;
        std::size_t limit;
        std::function<std::string(const std::optional<std::string>&)> line;  // the record's line, cut as given
    };
    // Each builder passes its record through fittingError with the limit for its own kind, then
    // encodes it.
    const auto frameLine = [&](const std::optional<std::string>& error) {
        return KaraokePresenterProtocolEncoder::line(KaraokePresenterProtocolEncoder::fittingError(
            KaraokePresenterFrameEvent("D", "failed", frame, error), KaraokePresenterFrameEvent::maximumLineBytes));
    };
    const auto statusLine = [](const std::optional<std::string>& error) {
        return KaraokePresenterProtocolEncoder::line(KaraokePresenterProtocolEncoder::fittingError(
            KaraokePresenterStatus{KaraokePresenterState::failed, "D", error}, KaraokePresenterStatus::maximumLineBytes));
    };
    const auto replyLine = [](const std::optional<std::string>& error) {
        return KaraokePresenterProtocolEncoder::line(KaraokePresenterProtocolEncoder::fittingError(
            KaraokeSafetyEvent::failedReply(std::nullopt, error.value_or("")), KaraokeSafetyEvent::maximumLineBytes));
    };
    const Case cases[] = {
        {"2000 family emoji in a frame line", family, 2000, 16384, frameLine},
        {"long description in a status line", "\xD0\x96", 20000, 16384, statusLine},
        {"slashes, written twice as long, in a guard reply", "/", 3000, 4096, replyLine},
        {"control bytes, written six times as long, in a guard reply", "\x01", 1000, 4096, replyLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (std::size_t i = 0; i < c.count; ++i) text += c.unit;
        const std::string written = c.line(text);
        EXPECT_LE(written.size(), c.limit);
        const auto json = nlohmann::json::parse(written);
        const std::string kept = json.at("error");
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(text.compare(0, kept.size(), kept), 0) << "not the start of the text";
        // Every unit has the same length, so a kept length that is a multiple of it ends on a
        // character boundary.
        EXPECT_EQ(kept.size() % c.unit.size(), 0u) << "cut inside a character";
        // The longest start that fits: one character more would not.
        const std::string longer = text.substr(0, kept.size() + c.unit.size());
        // The wrapping around both texts is identical, so the difference is what one more unit
        // adds when written, for example 2 bytes for a slash and 6 for a control byte.
        const std::size_t growth = KaraokePresenterProtocolEncoder::lineForJSON({{"e", longer}}).size() -
                                   KaraokePresenterProtocolEncoder::lineForJSON({{"e", kept}}).size();
        // If the line would still fit with that addition, the cut was shorter than it needed to
        // be.
        EXPECT_GT(written.size() + growth, c.limit);
    }
    // A text that fits is left as it is.
    EXPECT_NE(frameLine(std::string(100, 'x')).find(std::string(100, 'x') + "\""), std::string::npos);
}
