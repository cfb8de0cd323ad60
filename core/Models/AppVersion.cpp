/*
 * Parses versions of the form MAJOR.MINOR.PATCH with optional dot-separated pre-release
 * identifiers, and orders them by precedence. make splits the text at its first "-": everything
 * before it must be exactly three numbers, and everything after it, including any further dashes,
 * forms the identifiers. operator< compares the numeric cores first, then ranks a release above
 * any pre-release, then compares the identifiers pair by pair.
 */
#include "Models/AppVersion.h"

#include <algorithm>

#include "Support/DecimalInteger.h"

namespace stagora {

namespace {

constexpr std::size_t maximumLength = 64;

// Empty pieces are kept on purpose, so "1..2" or "1.2." yields an empty piece that later fails to
// parse instead of being silently skipped.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool isIdentifier(std::string_view piece) {
    if (piece.empty()) return false;
    return std::all_of(piece.begin(), piece.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

}  // namespace

std::optional<AppVersion> AppVersion::make(std::string_view text) {
    // The length bound applies to the whole text, pre-release included, before any splitting.
    if (text.size() > maximumLength) return std::nullopt;
    std::size_t dash = text.find('-');
    std::string_view coreText = text.substr(0, dash);

    AppVersion version;
    for (std::string_view piece : splitKeepingEmpty(coreText, '.')) {
        auto number = parseDecimalInteger(piece);
        // The core's text holds no "-", so a sign here can only be "+".
        if (!number) return std::nullopt;
        version.core.push_back(*number);
    }
    if (version.core.size() != 3) return std::nullopt;

    // A bare trailing dash, as in "1.0.0-", gives one empty identifier, which isIdentifier
    // refuses.
    if (dash != std::string_view::npos) {
        for (std::string_view piece : splitKeepingEmpty(text.substr(dash + 1), '.')) {
            if (!isIdentifier(piece)) return std::nullopt;
            version.prerelease.emplace_back(piece);
        }
    }
    return version;
}

bool operator<(const AppVersion& left, const AppVersion& right) {
    if (left.core != right.core) return left.core < right.core;
    // With equal cores a release is never lower, and any pre-release is lower than the release.
    if (left.prerelease.empty()) return false;
    if (right.prerelease.empty()) return true;

    std::size_t common = std::min(left.prerelease.size(), right.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        const std::string& a = left.prerelease[i];
        const std::string& b = right.prerelease[i];
        if (a == b) continue;
        auto na = parseDecimalInteger(a);
        auto nb = parseDecimalInteger(b);
        if (na && nb) return *na < *nb;
        // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
        if (na) return true;
        if (nb) return false;
        return a < b;  // std::string compares bytes as unsigned chars: ASCII order
    }
    // When every shared identifier is equal the shorter list is lower, e.g. 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return left.prerelease.size() < right.prerelease.size();
}

}  // namespace stagora
