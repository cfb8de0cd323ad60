/*
 * Declares the error type of the download-link service client. It carries a case plus a status, a
 * server code, a server text and a request id, and only some cases fill these extra fields.
 */
#pragma once

#include <optional>
#include <string>

#include "Support/Error.h"

namespace stagora {

// Failures of the download-link service client. The service's own texts are kept for
// the provider's decision but are never what the user sees.
class CommercialAPIError final : public Error {
public:
    // httpStatus and server have factories that fill their extra fields; the other four cases use
    // the plain constructor and keep the defaults.
    enum class Case { httpStatus, server, insecureBaseURL, invalidResponse, responseTooLarge, network };

    explicit CommercialAPIError(Case value) : case_(value) {}
    // status_ is set only by this factory, so every other case reports 0.
    static CommercialAPIError httpStatus(int status) {
        CommercialAPIError error(Case::httpStatus);
        error.status_ = status;
        return error;
    }
    // code_ is kept separately from the message text because callers branch on it, while message()
    // shows it only in parentheses.
    static CommercialAPIError server(std::string code, std::string message, std::optional<std::string> requestID) {
        CommercialAPIError error(Case::server);
        error.code_ = std::move(code);
        error.serverMessage_ = std::move(message);
        error.requestID_ = std::move(requestID);
        return error;
    }

    Case value() const { return case_; }
    int status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::string& serverMessage() const { return serverMessage_; }
    const std::optional<std::string>& requestID() const { return requestID_; }

    std::string message() const override;
    std::string typeName() const override { return "CommercialAPIError"; }

    // Compares every stored field, so two server errors with the same code but different request
    // ids are unequal.
    friend bool operator==(const CommercialAPIError& a, const CommercialAPIError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_ && a.code_ == b.code_ &&
               a.serverMessage_ == b.serverMessage_ && a.requestID_ == b.requestID_;
    }

private:
    Case case_;
    int status_ = 0;
    std::string code_;
    std::string serverMessage_;
    std::optional<std::string> requestID_;
};

}  // namespace stagora
