/*
 * Checks WebFrameCapturer's helpers that confine the page: the content-blocking rule list, the
 * injected script that adds the session token to fetches, and the navigation check. It also checks
 * the default wait for the page interface, and that script contexts can be created and released
 * repeatedly in this process. Jobs are built with only the URL and token set.
 */
#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include "VideoRenderer.h"
#include "WebFrameCapturer.h"

using stagora::VideoRenderJob;
using stagora::WebFrameCapturer;

namespace {

// Only renderURL and sessionToken are filled in, since these helpers read nothing else.
VideoRenderJob jobAt(const std::string& url) {
    VideoRenderJob job;
    job.renderURL = url;
    job.sessionToken = "tok_0123456789abcdef";
    return job;
}

}  // namespace

TEST(WebFrameCapturerTest, RuleListEscapesTheOriginsFullStops) {
    // The first rule blocks every load, and later rules exempt the origin (with full stops escaped
    // as \. so they match literally) plus data: and blob: URLs.
    EXPECT_EQ(WebFrameCapturer::ruleList(jobAt("http://127.0.0.1:4317/export/render/abc")),
              "[{\"trigger\":{\"url-filter\":\".*\"},\"action\":{\"type\":\"block\"}},\n"
              " {\"trigger\":{\"url-filter\":\"^http://127\\\\.0\\\\.0\\\\.1:4317/\"},\"action\":{\"type\":\"ignore-previous-rules\"}},\n"
              " {\"trigger\":{\"url-filter\":\"^data:\"},\"action\":{\"type\":\"ignore-previous-rules\"}},\n"
              " {\"trigger\":{\"url-filter\":\"^blob:\"},\"action\":{\"type\":\"ignore-previous-rules\"}}]");
    // The rules compare against the origin as the engine writes it.
    auto rules = WebFrameCapturer::ruleList(jobAt("HTTP://LOCALHOST:80/export/render/abc"));
    // An upper-case host with the default port appears lowercased and without ":80".
    EXPECT_NE(rules.find("\"^http://localhost/\""), std::string::npos) << rules;
}

TEST(WebFrameCapturerTest, TokenScriptNamesTheRenderSession) {
    auto script = WebFrameCapturer::tokenScript(jobAt("http://127.0.0.1:4317/export/render/abc"));
    // The script's prefix binds the origin, the API path built from the render id "abc", the
    // header name and the token. It then keeps the original fetch so the wrapper can call it.
    EXPECT_EQ(script.rfind("(() => {\n  const [origin, path, header, token] = "
                           "[\"http://127.0.0.1:4317\",\"/api/exports/render-sessions/abc\",\"x-stagora-render-token\","
                           "\"tok_0123456789abcdef\"];\n  const nativeFetch = window.fetch.bind(window);\n",
                           0),
              0u)
        << script;
    EXPECT_NE(script.find("headers.set(header, token);"), std::string::npos);

    auto encoded = WebFrameCapturer::tokenScript(jobAt("https://LocalHost:443/export/render/a%20b"));
    // The origin is lowercased with the default port 443 dropped, while the percent-encoded id is
    // copied into the path unchanged.
    EXPECT_NE(encoded.find("[\"https://localhost\",\"/api/exports/render-sessions/a%20b\""), std::string::npos)
        << encoded;
}

TEST(WebFrameCapturerTest, NavigationStaysOnTheOrigin) {
    const std::string origin = "http://127.0.0.1:4317";
    // Any path, query or fragment on the same origin passes, and the scheme's case does not
    // matter. Only exactly "about:blank" passes among other URIs; a different port, scheme or host
    // name fails, and so do data: URLs, even though the rule list lets data: loads through. Empty
    // and null URIs fail.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"http://127.0.0.1:4317/export/render/abc", true},
        {"http://127.0.0.1:4317/anything/else?x#y", true},
        {"HTTP://127.0.0.1:4317/", true},
        {"about:blank", true},
        {"about:blank#x", false},
        {"http://127.0.0.1:4318/export/render/abc", false},
        {"https://127.0.0.1:4317/export/render/abc", false},
        {"http://localhost:4317/export/render/abc", false},
        {"data:text/html,hi", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& [uri, allowed] : cases) {
        EXPECT_EQ(WebFrameCapturer::allowsNavigation(origin, uri), allowed) << (uri ? uri : "(none)");
    }
    // A canonical origin matches a URI whose host differs in case and whose port is the default.
    EXPECT_TRUE(WebFrameCapturer::allowsNavigation("http://localhost", "http://LOCALHOST:80/x"));
}

TEST(WebFrameCapturerTest, RenderWaitsThirtySecondsForThePageInterface) {
    // The program renders with the default options; only tests shorten the wait.
    EXPECT_EQ(stagora::VideoRenderer::Options{}.timing.readyDeadline, std::chrono::seconds(30));
}

TEST(WebFrameCapturerTest, ScriptContextsAreReleasedInThisProcess) {
    // Every answer of the page comes back as a value of a script context that the
    // web engine later frees in this process, at a moment of its own choosing.
    for (int round = 0; round < 2; ++round) {
        // The second round creates a context after the first one has been released, so creation
        // after release is exercised too.
        JSCContext* context = jsc_context_new();
        JSCValue* value = jsc_context_evaluate(context, "[1, 2, 3].map((x) => x * 2).join()", -1);
        char* text = jsc_value_to_string(value);
        EXPECT_STREQ(text, "2,4,6");
        // The string from jsc_value_to_string is freed with g_free, while the value and context
        // are released with g_object_unref.
        g_free(text);
        g_object_unref(value);
        g_object_unref(context);
    }
}
