/*
 * Decides the single answer of the components socket from a raw request head. parseAuthorization
 * splits the head on CRLF, requires the exact request line, gathers headers by trimmed lower-case
 * name and extracts the bearer nonce. refusal maps a missing or mismatched nonce to 401 and a
 * missing provider to 503, otherwise letting the snapshot be fetched. snapshotAnswer then turns
 * the encoded body into 200 or a 503 timeout.
 */
#include "Runtime/ComponentRuntimeIPCRequestHandler.h"

#include <algorithm>
#include <map>

#include "Support/ConstantTime.h"
#include "Support/UTF8.h"

namespace stagora::ComponentRuntimeIPCRequestHandler {

namespace {

// Compared whole and case-sensitively against the first line, so any other method, path, version
// or spacing is refused.
constexpr std::string_view acceptedRequestLine = "GET /v1/components/runtime HTTP/1.1";

// Length in bytes of a space separator (space, tab, or a Unicode Zs character) at the
// start of the text, 0 when there is none.
std::size_t leadingSpaceLength(std::string_view s) {
    if (s.empty()) return 0;
    if (s[0] == ' ' || s[0] == '\t') return 1;
    // Each entry is 2 or 3 bytes in UTF-8, which is why trailingSpaceLength only tries suffixes of
    // those two lengths.
    static constexpr std::string_view wide[] = {
        "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
        "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
    for (auto w : wide) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}

std::size_t trailingSpaceLength(std::string_view s) {
    if (s.empty()) return 0;
    if (s.back() == ' ' || s.back() == '\t') return 1;
    for (std::size_t n : {2u, 3u}) {
        if (s.size() >= n && leadingSpaceLength(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

std::string_view trimmed(std::string_view s) {
    while (std::size_t n = leadingSpaceLength(s)) s.remove_prefix(n);
    while (std::size_t n = trailingSpaceLength(s)) s.remove_suffix(n);
    return s;
}

std::string lowercased(std::string_view s) {
    std::string out(s);
    // Only ASCII A to Z change; the unsigned char parameter keeps bytes of multi-byte characters
    // from going negative, and they pass through unchanged.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return out;
}

}  // namespace

std::optional<std::string> parseAuthorization(std::string_view head) {
    if (!UTF8::isValid(head)) return std::nullopt;
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (true) {
        // Only CRLF ends a line; a bare LF stays inside its line, and the empty lines left by the
        // closing CRLFCRLF are skipped below.
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string_view::npos) {
            lines.push_back(head.substr(pos));
            break;
        }
        lines.push_back(head.substr(pos, next - pos));
        pos = next + 2;
    }
    if (lines.empty() || lines[0] != acceptedRequestLine) return std::nullopt;
    std::map<std::string, std::string, std::less<>> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string name = lowercased(trimmed(line.substr(0, colon)));
        std::string value(trimmed(line.substr(colon + 1)));
        // A name repeated in any letter case, such as Authorization and authorization, refuses the
        // whole request.
        if (!headers.emplace(std::move(name), std::move(value)).second) return std::nullopt;
    }
    if (headers.empty()) return std::nullopt;
    if (headers.contains("transfer-encoding")) return std::nullopt;
    if (auto it = headers.find("content-length"); it != headers.end() && it->second != "0") return std::nullopt;
    auto authorization = headers.find("authorization");
    if (authorization == headers.end() || !authorization->second.starts_with("Bearer ")) return std::nullopt;
    // The nonce is everything after the 7 bytes of "Bearer ", already trimmed at both ends; the
    // prefix match above is case-sensitive.
    std::string nonce = authorization->second.substr(7);
    if (nonce.size() < 32 || nonce.size() > 512) return std::nullopt;
    return nonce;
}

ComponentRuntimeIPCResponse unauthorizedPeer() {
    return ComponentRuntimeIPCResponse::error(401, "Unauthorized", "unauthorized_peer");
}

std::optional<ComponentRuntimeIPCResponse> refusal(const std::optional<std::string>& head,
                                                   std::string_view expectedNonce, bool hasSnapshotProvider) {
    std::optional<std::string> nonce = head ? parseAuthorization(*head) : std::nullopt;
    // Checked before the provider, so a caller without the nonce gets 401 whether or not snapshots
    // are available.
    if (!nonce || !ConstantTime::equal(*nonce, expectedNonce)) {
        return ComponentRuntimeIPCResponse::error(401, "Unauthorized", "unauthorized_request");
    }
    if (!hasSnapshotProvider) {
        return ComponentRuntimeIPCResponse::error(503, "Service Unavailable", "components_unavailable");
    }
    return std::nullopt;
}

ComponentRuntimeIPCResponse snapshotAnswer(std::optional<std::string> body) {
    // A body of exactly maximumBodyBytes (16384) is sent; one of 16385 bytes gets the same 503 as
    // a missing one.
    if (body && body->size() <= maximumBodyBytes) return {200, "OK", std::move(*body)};
    return ComponentRuntimeIPCResponse::error(503, "Service Unavailable", "components_timeout");
}

}  // namespace stagora::ComponentRuntimeIPCRequestHandler
