/*
 * Builds command-line errors that keep their kind and payload and carry a fixed sentence per kind,
 * with the payload (a command word, an argument or an option name) inserted where the text names
 * it.
 */
#include "KaraokePresenterCommandError.h"

namespace stagora {

KaraokePresenterCommandError::KaraokePresenterCommandError(Kind kind, const std::string& payload)
    : std::runtime_error(text(kind, payload)), kind_(kind), payload_(payload) {}

std::string KaraokePresenterCommandError::text(Kind kind, const std::string& payload) {
    switch (kind) {
    case Kind::unsupportedCommand: return "Unsupported command: " + payload + ".";
    case Kind::unexpectedArgument: return "Unexpected argument: " + payload + ".";
    case Kind::missingOption: return "Missing required option: " + payload + ".";
    case Kind::missingOptionValue: return "Missing value for option: " + payload + ".";
    case Kind::duplicateOption: return "Option may be provided only once: " + payload + ".";
    // This kind and those below ignore the payload, so their messages are the same whatever was
    // passed.
    case Kind::missingCommand: return "Expected `list`, `present`, or `safety`.";
    // Displays are named by the identifiers `list` prints, which are UUIDs of our own making.
    case Kind::invalidDisplayID: return "Display ID must be a display UUID.";
    case Kind::invalidPresenterURL:
        return "Presenter URL must use HTTP or HTTPS on the loopback host and path /karaoke/presenter.";
    case Kind::invalidParentProcessID: return "Parent process ID must identify a live non-system process.";
    case Kind::invalidSafetyTicket:
        return "Safety ticket requires a session UUID, non-system process ID, and nonnegative generation.";
    }
    // Any kind not listed above falls through to this generic text.
    return "Invalid command line.";
}

}  // namespace stagora
