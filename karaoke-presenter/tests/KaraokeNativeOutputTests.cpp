#include <gtest/gtest.h>

#include "KaraokeNativeOutput.h"
#include "KaraokePresenterStatus.h"
#include "KaraokeSafetyProtocolError.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

using namespace stagora;

namespace {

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
    KaraokeNativeOutput::write(exact, 100, pipe.write);
    EXPECT_EQ(pipe.drain(), KaraokePresenterProtocolEncoder::line(exact));

    const Padded over{exact.text + "x"};
    EXPECT_EQ(unavailableText([&] { KaraokeNativeOutput::write(over, 100, pipe.write); }),
              "Native karaoke protocol line exceeds its size limit.");
    EXPECT_EQ(pipe.drain(), "");
}

TEST(KaraokeNativeOutputTest, FullOrClosedPipeFailsAtOnce) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe full;
    KaraokeNativeOutput::makeNonBlocking(full.write);
    const Padded line{std::string(1000, 'y')};
    std::string failure;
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
    KaraokeStatusEmitter emitter("DISPLAY", [&] { ++failures; }, pipe.write);
    emitter.emit(KaraokePresenterState::active);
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
    KaraokeStatusEmitter emitter("D", [&] { ++failures; }, pipe.write);
    emitter.emit(KaraokePresenterState::waitingForDisplay);
    EXPECT_EQ(failures, 1);
    ASSERT_TRUE(emitter.lastStatus().has_value());
    EXPECT_EQ(emitter.lastStatus()->state, KaraokePresenterState::waitingForDisplay);
    emitter.emit(KaraokePresenterState::waitingForDisplay);
    EXPECT_EQ(failures, 1);
}

TEST(KaraokePresenterStatusTest, DecodesWhatItEncodes) {
    const KaraokePresenterStatus status{KaraokePresenterState::waitingForDisplay, "X", std::nullopt};
    const auto json = nlohmann::json::parse(KaraokePresenterProtocolEncoder::line(status));
    EXPECT_EQ(KaraokePresenterStatus::fromJSON(json), status);
    EXPECT_ANY_THROW(KaraokePresenterStatus::fromJSON(nlohmann::json{{"state", "paused"}, {"displayId", "X"}}));
}
