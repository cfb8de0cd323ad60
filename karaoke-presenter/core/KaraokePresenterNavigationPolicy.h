#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// The one page a presenter may show: http or https on the loopback address, path exactly
// /karaoke/presenter, and for navigations the same scheme, host and port as the presenter URL.
class KaraokePresenterNavigationPolicy {
public:
    static bool isAllowedPresenterURL(std::string_view url);
    static std::optional<KaraokePresenterNavigationPolicy> make(std::string_view presenterURL);

    bool allows(std::string_view url) const;
    const std::string& originURL() const { return originURL_; }
    bool operator==(const KaraokePresenterNavigationPolicy& other) const { return originURL_ == other.originURL_; }

private:
    explicit KaraokePresenterNavigationPolicy(std::string originURL) : originURL_(std::move(originURL)) {}
    std::string originURL_;
};

}  // namespace stagora
