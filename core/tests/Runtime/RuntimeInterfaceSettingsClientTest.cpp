#include <gtest/gtest.h>

#include <fcntl.h>

#include <variant>

#include "LoopbackHttpServer.h"
#include "Platform/CoreLoop.h"
#include "RuntimeSupervisorHarness.h"
#include "Runtime/RuntimeInterfaceSettingsClient.h"

using namespace stagora;
using stagora::testing::LoopbackHttpServer;
using stagora::testing::LoopbackRequest;
using SettingsError = RuntimeInterfaceSettingsError;

namespace {

// Either the language the call gave (nothing for a fetch without an interface section)
// or the settings error it threw.
using Outcome = std::variant<std::optional<AppLanguage>, SettingsError>;

std::string describe(const Outcome& outcome) {
    if (auto* error = std::get_if<SettingsError>(&outcome)) return "error " + std::to_string(int(error->kind())) + "/" +
                                                          std::to_string(error->status());
    auto& language = std::get<std::optional<AppLanguage>>(outcome);
    return language ? std::string(language->rawValue()) : "nothing";
}

class Harness {
public:
    CoreLoop loop{2};
    std::shared_ptr<HttpClient> http = makeCurlHttpClient(loop.blockingPool());

    Outcome fetch(const RuntimeInterfaceSettingsClient& client) {
        return run([&]() -> asio::awaitable<std::optional<AppLanguage>> { co_return co_await client.fetchDefaultLanguage(); });
    }
    Outcome update(const RuntimeInterfaceSettingsClient& client, AppLanguage language) {
        return run([&]() -> asio::awaitable<std::optional<AppLanguage>> {
            co_return co_await client.updateDefaultLanguage(language);
        });
    }

private:
    template <class F>
    Outcome run(F call) {
        try {
            return loop.runUntilComplete(call(), std::chrono::seconds(20));
        } catch (const SettingsError& error) {
            return error;
        }
    }
};

RuntimeInterfaceSettingsClient clientFor(const std::string& url, std::shared_ptr<HttpClient> http,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    auto client = RuntimeInterfaceSettingsClient::make(url, std::move(http), timeout);
    if (!client) throw std::runtime_error("no client for " + url);
    return *client;
}

}  // namespace

TEST(RuntimeInterfaceSettingsClientTest, AcceptsOnlyLoopbackAddressesWithoutUserInformation) {
    struct Case {
        const char* address;
        const char* settings;  // nothing: no client
        const char* interface = nullptr;
    };
    const Case cases[] = {
        {"http://127.0.0.1:5173", "http://127.0.0.1:5173/api/settings", "http://127.0.0.1:5173/api/settings/interface"},
        {"HTTP://LOCALHOST:5173/admin/?tab=1#x", "http://localhost:5173/api/settings",
         "http://localhost:5173/api/settings/interface"},
        {"https://[::1]:5174/", "https://[::1]:5174/api/settings"},
        {"http://localhost", "http://localhost/api/settings"},
        {"http://%6Cocalhost:8080", "http://localhost:8080/api/settings"},
        {"http://0.0.0.0:5173", nullptr},
        {"http://192.168.1.20:5173", nullptr},
        {"http://stagora.local:5173", nullptr},
        {"http://user@localhost:5173", nullptr},
        {"http://user:secret@127.0.0.1:5173", nullptr},
        {"http://127.0.0.1@example.com/", nullptr},
        {"ftp://localhost/", nullptr},
        {"localhost:5173", nullptr},
        {"http://localhost:65536", nullptr},
        {"http://localhost:80x", nullptr},
        {"http://[::1", nullptr},
        {"", nullptr},
    };
    CoreLoop loop(1);
    auto http = makeCurlHttpClient(loop.blockingPool());
    for (const auto& c : cases) {
        auto client = RuntimeInterfaceSettingsClient::make(c.address, http);
        ASSERT_EQ(client.has_value(), c.settings != nullptr) << c.address;
        if (!client) continue;
        EXPECT_EQ(client->settingsURL(), c.settings) << c.address;
        if (c.interface) {
            EXPECT_EQ(client->interfaceURL(), c.interface) << c.address;
        }
    }
    EXPECT_TRUE(RuntimeInterfaceSettingsClient::make("http://127.0.0.1:1"));  // the shared default transport
}

TEST(RuntimeInterfaceSettingsClientTest, TextsInBothLanguages) {
    struct Case {
        SettingsError error;
        const char* ru;
        const char* en;
    };
    const Case cases[] = {
        {SettingsError::rejected(500), "Не удалось сохранить язык в Stagora (HTTP 500).",
         "Couldn\u2019t save the language in Stagora (HTTP 500)."},
        {SettingsError::unreachable(), "Stagora не отвечает.", "Stagora isn\u2019t responding."},
        {SettingsError::forbidden(), "Stagora не дал изменить язык по умолчанию.",
         "Stagora didn\u2019t allow changing the default language."},
        {SettingsError::invalidResponse(), "Stagora прислал непонятный ответ о языке.",
         "Stagora sent an unexpected language response."},
    };
    AppLanguage previous = AppLanguage::current();
    for (const auto& c : cases) {
        AppLanguage::setCurrent(AppLanguage::ru);
        EXPECT_EQ(c.error.message(), c.ru);
        // The text follows the language in force when it is read.
        AppLanguage::setCurrent(AppLanguage::en);
        EXPECT_EQ(c.error.message(), c.en);
    }
    AppLanguage::setCurrent(previous);
    EXPECT_NE(SettingsError::rejected(500), SettingsError::rejected(501));
}

TEST(RuntimeInterfaceSettingsClientIntegrationTest, AnswersOfTheRuntime) {
    const std::string withInterface = R"({"interface":{"defaultLanguage":"en","theme":"dark"},"other":[1]})";
    auto padded = [](std::string json, std::size_t size) { return json + std::string(size - json.size(), ' '); };
    LoopbackHttpServer elsewhere([](const LoopbackRequest&) {
        return LoopbackHttpServer::answer(200, R"({"interface":{"defaultLanguage":"ru"}})");
    });
    struct Case {
        const char* description;
        bool update;  // PATCH with "ru", else GET
        std::string reply;
        Outcome expected;
    };
    const Case cases[] = {
        {"settings with a language", false, LoopbackHttpServer::answer(200, withInterface), AppLanguage(AppLanguage::en)},
        {"settings without an interface section", false, LoopbackHttpServer::answer(200, R"({"version":6})"),
         std::nullopt},
        {"interface without a language", false, LoopbackHttpServer::answer(200, R"({"interface":{}})"),
         SettingsError::invalidResponse()},
        {"interface that is no object", false, LoopbackHttpServer::answer(200, R"({"interface":"en"})"),
         SettingsError::invalidResponse()},
        {"unknown language", false, LoopbackHttpServer::answer(200, R"({"interface":{"defaultLanguage":"de"}})"),
         SettingsError::invalidResponse()},
        {"language as a number", false, LoopbackHttpServer::answer(200, R"({"interface":{"defaultLanguage":1}})"),
         SettingsError::invalidResponse()},
        {"list at the top", false, LoopbackHttpServer::answer(200, R"([{"interface":{}}])"), SettingsError::invalidResponse()},
        {"not JSON", false, LoopbackHttpServer::answer(200, "<html>"), SettingsError::invalidResponse()},
        {"duplicate members", false,
         LoopbackHttpServer::answer(200, R"({"interface":{"defaultLanguage":"en","defaultLanguage":"ru"}})"),
         SettingsError::invalidResponse()},
        {"body of exactly the limit", false, LoopbackHttpServer::answer(200, padded(withInterface, 262'144)),
         AppLanguage(AppLanguage::en)},
        {"body one byte over the limit", false, LoopbackHttpServer::answer(200, padded(withInterface, 262'145)),
         SettingsError::invalidResponse()},
        {"unauthorised", false, LoopbackHttpServer::answer(401, "{}"), SettingsError::forbidden()},
        {"server error", false, LoopbackHttpServer::answer(500, withInterface), SettingsError::rejected(500)},
        {"confirmed", true, LoopbackHttpServer::answer(200, R"({"interface":{"defaultLanguage":"ru"}})"),
         AppLanguage(AppLanguage::ru)},
        {"confirms the other language", true, LoopbackHttpServer::answer(200, withInterface),
         AppLanguage(AppLanguage::en)},
        {"update answered without an interface section", true, LoopbackHttpServer::answer(200, "{}"),
         SettingsError::invalidResponse()},
        {"forbidden", true, LoopbackHttpServer::answer(403, "no"), SettingsError::forbidden()},
        {"rejected", true, LoopbackHttpServer::answer(500, ""), SettingsError::rejected(500)},
        {"not found", true, LoopbackHttpServer::answer(404, ""), SettingsError::rejected(404)},
        {"redirected to another port", true,
         LoopbackHttpServer::answer(307, "", "Location: " + elsewhere.url("/api/settings/interface") + "\r\n"),
         SettingsError::invalidResponse()},
        {"not HTTP at all", false, "garbage\r\n\r\n", SettingsError::unreachable()},
    };
    Harness harness;
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](const LoopbackRequest&) { return c.reply; });
        auto client = clientFor("http://LOCALHOST:" + std::to_string(server.port()) + "/", harness.http);
        Outcome outcome = c.update ? harness.update(client, AppLanguage::ru) : harness.fetch(client);
        EXPECT_EQ(describe(outcome), describe(c.expected)) << c.description;
        ASSERT_EQ(server.requests().size(), 1u) << c.description << ": exactly one request, never retried";
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect is never followed";
}

TEST(RuntimeInterfaceSettingsClientIntegrationTest, RequestsCarryTheContractHeadersAndBody) {
    LoopbackHttpServer server([](const LoopbackRequest&) {
        return LoopbackHttpServer::answer(200, R"({"interface":{"defaultLanguage":"en"}})");
    });
    Harness harness;
    auto client = clientFor(server.url("/settings/admin"), harness.http);
    EXPECT_EQ(describe(harness.update(client, AppLanguage::en)), "en");
    EXPECT_EQ(describe(harness.fetch(client)), "en");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].target, "/api/settings/interface");
    EXPECT_EQ(requests[0].body, R"({"defaultLanguage":"en"})");
    EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json"), std::string::npos);
    EXPECT_NE(requests[0].head.find("\r\nAccept: application/json"), std::string::npos);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/api/settings");
    EXPECT_NE(requests[1].head.find("\r\nAccept: application/json"), std::string::npos);
    EXPECT_TRUE(requests[1].body.empty());
}

TEST(RuntimeInterfaceSettingsClientIntegrationTest, SilenceRefusalAndCancellation) {
    Harness harness;
    auto refused = clientFor("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::refusedPort()), harness.http);
    EXPECT_EQ(describe(harness.fetch(refused)), describe(SettingsError::unreachable()));

    // A runtime that never answers: the request's time-out (shortened here) ends the wait.
    LoopbackHttpServer silent([](const LoopbackRequest&) { return std::nullopt; });
    auto hanging = clientFor(silent.url("/"), harness.http, std::chrono::milliseconds(200));
    EXPECT_EQ(describe(harness.update(hanging, AppLanguage::en)), describe(SettingsError::unreachable()));

    // A cancelled caller gets the cancellation, not a settings error.
    auto patient = clientFor(silent.url("/"), harness.http, std::chrono::seconds(20));
    auto cancelled = [&]() -> asio::awaitable<bool> {
        auto task = spawnTask(co_await asio::this_coro::executor, patient.fetchDefaultLanguage());
        co_await sleepFor(std::chrono::milliseconds(100));
        task.cancel();
        try {
            co_await task.join();
        } catch (const CancellationError&) {
            co_return true;
        }
        co_return false;
    };
    EXPECT_TRUE(harness.loop.runUntilComplete(cancelled(), std::chrono::seconds(10)));
}

TEST(RuntimeInterfaceSettingsClientFixedPortTest, AgreesWithTheStandInRuntime) {
    stagora::testing::RuntimeSupervisorHarness runtime;
    runtime.supervisor =
        RuntimeSupervisor::make(runtime.loop.executor(), runtime.dependencies(stagora::testing::shortSupervisorTimings(
                                                             std::chrono::seconds(20))));
    runtime.start();
    auto client = clientFor("http://LOCALHOST:5173/", runtime.http);
    auto fetch = [&]() -> Outcome {
        try {
            return runtime.loop.runUntilComplete(client.fetchDefaultLanguage(), std::chrono::seconds(20));
        } catch (const SettingsError& error) {
            return error;
        }
    };
    auto update = [&](AppLanguage language) -> Outcome {
        try {
            return runtime.loop.runUntilComplete(
                [](const RuntimeInterfaceSettingsClient& c, AppLanguage l) -> asio::awaitable<std::optional<AppLanguage>> {
                    co_return co_await c.updateDefaultLanguage(l);
                }(client, language),
                std::chrono::seconds(20));
        } catch (const SettingsError& error) {
            return error;
        }
    };

    // Like a real runtime, a fresh one has no default language until one is set.
    EXPECT_EQ(describe(fetch()), "nothing");
    EXPECT_EQ(describe(update(AppLanguage::ru)), "ru");
    EXPECT_EQ(describe(fetch()), "ru");
    // The language the runtime confirms is the one reported, not the one asked for.
    runtime.control({{"confirmLanguage", "en"}});
    EXPECT_EQ(describe(update(AppLanguage::ru)), "en");
    runtime.control({{"settingsStatus", 403}});
    EXPECT_EQ(describe(update(AppLanguage::ru)), describe(SettingsError::forbidden()));
    runtime.control({{"settingsStatus", 500}});
    EXPECT_EQ(describe(update(AppLanguage::ru)), describe(SettingsError::rejected(500)));
    EXPECT_EQ(describe(fetch()), describe(SettingsError::rejected(500)));
    runtime.control(nlohmann::json::object());
    EXPECT_EQ(describe(fetch()), "en");
}
