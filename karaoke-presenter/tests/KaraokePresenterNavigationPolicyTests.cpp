#include <gtest/gtest.h>

#include "KaraokePresenterNavigationPolicy.h"

using namespace stagora;

TEST(KaraokePresenterNavigationPolicyTest, WhichURLsArePresenterURLs) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4173/karaoke/presenter", true},
        {"HTTPS://127.0.0.1/karaoke/presenter", true},
        {"http://[::1]:8080/karaoke/presenter", true},
        {"http://127.0.0.1/karaoke/presenter?room=1#top", true},
        {"http://localhost/karaoke/presenter", false},
        {"http://0.0.0.0/karaoke/presenter", false},
        {"http://192.168.1.20/karaoke/presenter", false},
        {"http://127.0.0.2/karaoke/presenter", false},
        {"http://[0:0:0:0:0:0:0:1]/karaoke/presenter", false},
        {"ws://127.0.0.1/karaoke/presenter", false},
        {"file:///karaoke/presenter", false},
        {"http://127.0.0.1/karaoke/presenter/extra", false},
        {"http://127.0.0.1/karaoke/presenterx", false},
        {"http://127.0.0.1/Karaoke/Presenter", false},
        {"http://127.0.0.1/karaoke/../karaoke/presenter", false},
        {"http://127.0.0.1", false},
        {"http://user@127.0.0.1/karaoke/presenter", false},
        {"http://user:secret@127.0.0.1/karaoke/presenter", false},
        {"http://127.0.0.1/karaoke/presenter?a b", false},
        {"/karaoke/presenter", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KaraokePresenterNavigationPolicy::isAllowedPresenterURL(c.url), c.allowed) << c.url;
    }
    EXPECT_FALSE(KaraokePresenterNavigationPolicy::make("http://localhost/karaoke/presenter").has_value());
}

TEST(KaraokePresenterNavigationPolicyTest, NavigationsStayOnTheOrigin) {
    const auto policy = KaraokePresenterNavigationPolicy::make("http://127.0.0.1/karaoke/presenter");
    ASSERT_TRUE(policy.has_value());
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:80/karaoke/presenter", true},
        {"HTTP://127.0.0.1/karaoke/presenter?x=1#y", true},
        {"http://127.0.0.1:443/karaoke/presenter", false},
        {"https://127.0.0.1/karaoke/presenter", false},
        {"http://127.0.0.1:8080/karaoke/presenter", false},
        {"http://[::1]/karaoke/presenter", false},
        {"http://127.0.0.1/karaoke/other", false},
    };
    for (const auto& c : cases) EXPECT_EQ(policy->allows(c.url), c.allowed) << c.url;

    const auto secure = KaraokePresenterNavigationPolicy::make("https://[::1]:8443/karaoke/presenter?a");
    ASSERT_TRUE(secure.has_value());
    EXPECT_TRUE(secure->allows("https://[::1]:8443/karaoke/presenter#b"));
    EXPECT_FALSE(secure->allows("https://[::1]/karaoke/presenter"));
    const auto secureDefault = KaraokePresenterNavigationPolicy::make("https://127.0.0.1/karaoke/presenter");
    EXPECT_TRUE(secureDefault->allows("https://127.0.0.1:443/karaoke/presenter"));
}
