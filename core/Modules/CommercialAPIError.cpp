/*
 * Builds the text the user sees for each failure case. Only the status number and the server code
 * ever appear in it, never the server's own message or request id.
 */
#include "Modules/CommercialAPIError.h"

namespace stagora {

std::string CommercialAPIError::message() const {
    switch (case_) {
    case Case::httpStatus:
        return "The download service answered with status " + std::to_string(status_) + ".";
    case Case::server:
        return "The download service refused the request (" + code_ + ").";
    case Case::insecureBaseURL:
        return "The download service address is not secure.";
    case Case::invalidResponse:
        return "The download service sent an unreadable answer.";
    case Case::responseTooLarge:
        return "The download service answer is too large.";
    case Case::network:
        return "The download service could not be reached.";
    }
    return {};
}

}  // namespace stagora
