/*
 * Runs the native safety guard: it records the live runtime parent, answers presenter
 * authorisation requests from the session bus, serves the parent's requests read line by line from
 * standard input and writes event lines to standard output. start must follow construction; it
 * sets up the emergency hot key, the bus channel and the parent watch, writes the ready event and
 * only then starts reading input. A detached thread reads standard input and hands each line to
 * the main loop through the shared InputBridge, waiting until it is handled. cleanup runs once,
 * guarded by closing_, and stops presenters; terminate then quits the loop.
 */
#include "KaraokeSafetyCoordinator.h"

#include "KaraokeNativeOutput.h"
#include "KaraokeSafetyProtocolError.h"
#include "KaraokeSafetyRequest.h"
#include "KaraokeUUID.h"
#include "KaraokeX11HotKeyRegistrar.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace stagora {

// Shared between the main thread and the standard-input reader, which outlives nothing: once
// the guard is closing the reader hands over no more lines.
struct KaraokeSafetyCoordinator::InputBridge {
    std::mutex mutex;
    std::condition_variable handled;
    // Set by cleanup or the destructor; once true, the reader stops waiting and exits, and lines
    // already queued are dropped rather than consumed.
    bool closing = false;
    KaraokeSafetyCoordinator* owner = nullptr;  // touched on the main thread only
};

namespace {

// One line carried from the reader thread to the main loop; bridge keeps the InputBridge alive
// while the callback is queued, and done points at the reader's local flag, which the main loop
// sets under the mutex.
struct LineHandOver {
    std::shared_ptr<void> bridge;
    std::string line;
    bool* done;
};

}  // namespace

// Throws when the parent's identity cannot be read; the parent recorded here is what watchParent
// and authorizePresenter compare against later.
KaraokeSafetyCoordinator::KaraokeSafetyCoordinator(std::string sessionID, KaraokeEmergencyShortcut shortcut,
                                                   GMainLoop* loop, std::chrono::milliseconds parentWatchPeriod)
    : sessionID_(std::move(sessionID)),
      initialShortcut_(std::move(shortcut)),
      loop_(loop),
      parentWatchPeriod_(parentWatchPeriod) {
    const auto parent = KaraokeProcessIdentity::read(static_cast<std::int32_t>(::getppid()));
    if (!parent) throw KaraokeSafetyProtocolError::unavailable("Native safety guard requires a live runtime parent.");
    parent_ = *parent;
    epoch_ = std::make_unique<KaraokeSafetyEpoch>(sessionID_, static_cast<std::int32_t>(::getpid()), true);
}

// Clearing owner under the mutex means a line handed over after destruction finds no owner and is
// dropped, and the waiting reader is woken and returns.
KaraokeSafetyCoordinator::~KaraokeSafetyCoordinator() {
    if (input_) {
        std::lock_guard<std::mutex> lock(input_->mutex);
        input_->closing = true;
        input_->owner = nullptr;
        input_->handled.notify_all();
    }
    // The timer callback holds a raw this, so its source must be gone before the object is.
    if (parentTimer_) g_source_remove(parentTimer_);
}

void KaraokeSafetyCoordinator::start() {
    KaraokeNativeOutput::makeNonBlocking(1);
    // A display that goes away ends the guard the orderly way, as a request to end does.
    auto registrar = std::make_shared<KaraokeX11HotKeyRegistrar>([this] {
        cleanup();
        terminate();
    });
    // A press of the hot key moves presenters to a new generation and tells them to stop, without
    // ending the guard itself.
    hotKey_ = std::make_unique<KaraokeSafetyHotKey>(std::move(registrar), initialShortcut_,
                                                    [this] { stopPresenters(); });
    channel_ = std::make_unique<KaraokeSafetyChannel>("Native safety guard requires a session bus.");
    channel_->observe(KaraokeSafetyChannel::request(sessionID_), sessionID_,
                      [this](const KaraokeSafetyChannel::Received& received) { authorizePresenter(received); });
    // The callback returns G_SOURCE_CONTINUE, so the watch repeats until cleanup or the destructor
    // removes it by its ID.
    parentTimer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(parentWatchPeriod_.count()),
        [](gpointer data) -> gboolean {
            static_cast<KaraokeSafetyCoordinator*>(data)->watchParent();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    // The ready event carries the epoch's starting generation and is written before input is read,
    // so no reply can come ahead of it.
    writeEvent(KaraokeSafetyEvent::ready(sessionID_, epoch_->generation()));
    monitorInput();
}

void KaraokeSafetyCoordinator::writeEvent(const KaraokeSafetyEvent& event) {
    // A failed reply may quote the request it refuses, which can be longer than a line allows.
    output_.write(KaraokePresenterProtocolEncoder::fittingError(event, KaraokeSafetyEvent::maximumLineBytes),
                  KaraokeSafetyEvent::maximumLineBytes);
}

// Only quits the main loop, and does nothing without one; it never cleans up, so callers run
// cleanup first.
void KaraokeSafetyCoordinator::terminate() {
    if (loop_) g_main_loop_quit(loop_);
}

void KaraokeSafetyCoordinator::stopPresenters() {
    // Each stop moves the epoch to a new generation, so an authorisation request still naming the
    // old one gets a refusal in authorizePresenter.
    const std::int64_t generation = epoch_->increment();
    if (channel_) {
        channel_->post(KaraokeSafetyChannel::stop(sessionID_), sessionID_,
                       {{"guardPID", static_cast<std::int32_t>(::getpid())}, {"generation", generation}});
    }
    // If the stopped event cannot be written the guard ends; cleanup calls back into this method,
    // but closing_ is already set then, so that inner failure only quits the loop.
    try {
        writeEvent(KaraokeSafetyEvent::stopped(generation));
    } catch (const std::exception&) {
        cleanup();
        terminate();
    }
}

void KaraokeSafetyCoordinator::authorizePresenter(const KaraokeSafetyChannel::Received& received) {
    if (closing_) return;
    const auto presenterPID = karaokeInfoValue<std::int32_t>(received.info, "presenterPID");
    const auto parentPID = karaokeInfoValue<std::int32_t>(received.info, "parentPID");
    const auto generation = karaokeInfoValue<std::int64_t>(received.info, "generation");
    const auto nonce = karaokeInfoValue<std::string>(received.info, "nonce");
    // A request missing a field, with a negative generation or with a nonce that is not UUID text
    // is dropped without any answer.
    if (!presenterPID || !parentPID || !generation || *generation < 0 || !nonce || !isKaraokeUUIDText(*nonce)) return;
    // A request speaks only for the process that sent it.
    if (received.senderProcessID != *presenterPID || received.senderBusName.empty()) return;
    // The named parent must be this guard's recorded parent, and the process table must show the
    // presenter as its child.
    if (*parentPID != parent_.processID) return;
    const auto presenter = KaraokeProcessIdentity::read(*presenterPID);
    if (!presenter || presenter->parentProcessID != *parentPID) return;

    // The answer is still sent when refused: for example, a request naming generation 3 after a
    // stop moved the epoch to 4 gets authorized false, as does one arriving after the guard's
    // parent changed or died.
    const bool verdict = epoch_->generation() == *generation &&
                         static_cast<std::int32_t>(::getppid()) == *parentPID && parent_.isAlive();
    // The answer goes to the requesting connection only.
    channel_->post(KaraokeSafetyChannel::acknowledgement(sessionID_, *presenterPID), sessionID_,
                   {{"nonce", *nonce},
                    {"guardPID", static_cast<std::int32_t>(::getpid())},
                    {"generation", epoch_->generation()},
                    {"authorized", verdict}},
                   received.senderBusName);
}

void KaraokeSafetyCoordinator::watchParent() {
    if (closing_) return;
    // A parent PID different from the recorded one means the guard was reparented; that or a dead
    // parent ends the guard.
    if (static_cast<std::int32_t>(::getppid()) != parent_.processID || !parent_.isAlive()) {
        cleanup();
        terminate();
    }
}

void KaraokeSafetyCoordinator::monitorInput() {
    input_ = std::make_shared<InputBridge>();
    input_->owner = this;
    // The thread captures only the shared bridge, never this, and is detached; it reaches the
    // coordinator only through owner, which the main thread reads.
    std::thread([bridge = input_] {
        std::string line;
        char buffer[4096];
        bool overlong = false;
        for (;;) {
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Input and output may share one open file (a terminal, a socket): making the output
            // non-blocking then makes the input non-blocking too, so wait for data instead.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd readable{0, POLLIN, 0};
                ::poll(&readable, 1, -1);
                continue;
            }
            // Zero is end of input; any other read error also ends reading.
            if (n <= 0) break;
            // Once the line grows past the limit, the rest of the buffer is not scanned; the limit
            // counts bytes before the newline, so one byte over closes the guard.
            for (ssize_t i = 0; i < n && !overlong; ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    overlong = line.size() > KaraokeSafetyRequest::maximumLineBytes;
                    continue;
                }
                // Lines are handled one at a time, in order, and the reader waits for each.
                bool done = false;
                auto* handOver = new LineHandOver{bridge, std::move(line), &done};
                line.clear();
                // The default main context runs the callback on the main loop, where the
                // coordinator is touched.
                g_main_context_invoke(
                    nullptr,
                    [](gpointer data) -> gboolean {
                        auto* handOver = static_cast<LineHandOver*>(data);
                        auto bridge = std::static_pointer_cast<InputBridge>(handOver->bridge);
                        // The line is consumed only while the guard exists and is not closing;
                        // done is set either way so the reader is released.
                        if (bridge->owner && !bridge->closing) bridge->owner->consume(handOver->line);
                        std::lock_guard<std::mutex> lock(bridge->mutex);
                        *handOver->done = true;
                        bridge->handled.notify_all();
                        delete handOver;
                        return G_SOURCE_REMOVE;
                    },
                    handOver);
                std::unique_lock<std::mutex> lock(bridge->mutex);
                // On closing the thread returns at once, skipping the end-of-input hand-over
                // below.
                bridge->handled.wait(lock, [&] { return done || bridge->closing; });
                if (bridge->closing) return;
            }
            if (overlong) break;
        }
        // End of input, a read error or an overlong line: the guard closes.
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto* bridge = static_cast<std::shared_ptr<InputBridge>*>(data);
                if ((*bridge)->owner) {
                    (*bridge)->owner->cleanup();
                    (*bridge)->owner->terminate();
                }
                delete bridge;
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<InputBridge>(bridge));
    }).detach();
}

void KaraokeSafetyCoordinator::consume(const std::string& line) {
    if (closing_) return;
    // The request ID is taken out before full parsing so a failed reply can still name it when the
    // line does not parse.
    const auto requestId = KaraokeSafetyRequest::findRequestId(line);
    try {
        const auto request = KaraokeSafetyRequest::parse(line);
        std::optional<std::int64_t> generation;
        // Only ticket replies with a generation; every other accepted command replies without one.
        if (request.command == "ticket") {
            generation = epoch_->generation();
        } else if (request.command == "prepare-shortcut") {
            if (!request.shortcut) throw KaraokeSafetyProtocolError::invalidShortcut();
            hotKey_->prepare(*request.shortcut);
        } else if (request.command == "commit-shortcut") {
            hotKey_->commit();
        } else if (request.command == "rollback-shortcut") {
            hotKey_->rollback();
        } else if (request.command == "stop") {
            stopPresenters();
            // stopPresenters may have ended the guard because its event could not be written; then
            // no reply is tried.
            if (closing_) return;
        } else {
            throw KaraokeSafetyProtocolError::invalidRequest();
        }
        writeEvent(KaraokeSafetyEvent::reply(request.requestId, generation));
    } catch (const std::exception& error) {
        try {
            // A failed reply that cannot itself be written leaves no way to reach the parent, so
            // the guard ends.
            writeEvent(KaraokeSafetyEvent::failedReply(requestId, error.what()));
        } catch (const std::exception&) {
            cleanup();
            terminate();
        }
    }
}

// stopPresenters runs before the channel's observers are removed, so the stop post and a stopped
// event with a new generation still go out.
void KaraokeSafetyCoordinator::cleanup() {
    if (closing_) return;
    closing_ = true;
    stopPresenters();
    if (parentTimer_) g_source_remove(parentTimer_);
    parentTimer_ = 0;
    if (channel_) channel_->removeAll();
    // The hot key object stays until the guard is destroyed: this may run inside its own press.
    if (hotKey_) hotKey_->cleanup();
    // Wakes a reader waiting for its line to be handled so it returns; a reader blocked in read or
    // poll is not woken by this.
    if (input_) {
        std::lock_guard<std::mutex> lock(input_->mutex);
        input_->closing = true;
        input_->handled.notify_all();
    }
}

}  // namespace stagora
