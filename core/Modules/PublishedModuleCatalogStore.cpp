/*
 * Implements the published-catalog store as a set of coroutines that share current_, loaded_,
 * loading_ and refreshing_ on the core loop. stored() goes through loadStored(), which reads and
 * verifies the disk copy once in a shared readStored task. refresh() makes concurrent callers join
 * one performRefresh task. That task loads the stored copy and sends the kept entity tag only when
 * a catalog is held, then fetches and verifies on the pool. It refuses a lower sequence, saves the
 * bytes and tag, and replaces current_. Failures are logged and answered as nothing; only
 * cancellation propagates.
 */
#include "Modules/PublishedModuleCatalogStore.h"

#include <sys/stat.h>

#include "Modules/ModuleCatalogFeedVerifier.h"
#include "Modules/OptionalModuleFiles.h"
#include "Platform/InfoPlist.h"
#include "Runtime/RuntimeLifecycleLogger.h"
#include "Runtime/RuntimeLifecycleSupport.h"
#include "SignedFeeds/AppUpdateError.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

// Turns a failure into a short log reason. An Error gives its reason code, or its type name when
// the code is empty, both passed through safeReason. Other failures get fixed words. Every caller
// passes a non-null failure.
std::string reasonOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        const std::string code = error.reasonCode();
        return RuntimeLifecycleSupport::safeReason(code.empty() ? error.typeName() : code);
    } catch (const fs::filesystem_error&) {
        return "filesystem_error";
    } catch (...) {
        return "unknown";
    }
}

// Invalid UTF-8 sequences become U+FFFD, as a lenient decoder would read them.
std::string decodeLeniently(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The lead byte picks the sequence length: below 0x80 gives 1, 110xxxxx gives 2, 1110xxxx
        // gives 3 and 11110xxx gives 4. A stray continuation byte or 0xF8 and above gives 0, which
        // is invalid.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        if (valid && length > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
            std::uint32_t cp = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
            valid = cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is consumed on failure, so the following bytes are examined again. A
            // truncated E2 82 thus yields two U+FFFD.
            ++i;
        }
    }
    return out;
}

}  // namespace

PublishedModuleCatalogStore::PublishedModuleCatalogStore(Settings settings) : settings_(std::move(settings)) {}

fs::path PublishedModuleCatalogStore::directory(const ApplicationPaths& paths) {
    return paths.components() / "Optional" / "Catalog";
}

fs::path PublishedModuleCatalogStore::catalogFile() const {
    // The names come from the channel, so each channel keeps its own catalog and tag.
    return settings_.directory / (settings_.configuration.channel + ".json");
}

fs::path PublishedModuleCatalogStore::tagFile() const {
    return settings_.directory / (settings_.configuration.channel + ".etag");
}

std::shared_ptr<PublishedModuleCatalogStore> PublishedModuleCatalogStore::live(const ApplicationBundle& bundle,
                                                                               const ApplicationPaths& paths,
                                                                               std::shared_ptr<HttpClient> client,
                                                                               std::optional<fs::path> caFile,
                                                                               asio::thread_pool* pool) {
    // Without an update configuration, or without a module-feed URL derived from it, there is no
    // store.
    auto configuration = AppUpdateConfiguration::load(bundle);
    if (!configuration) return nullptr;
    auto info = InfoPlist::load(bundle.infoPlist());
    std::string appVersion = info ? info->string("CFBundleShortVersionString").value_or("0.1.0") : "0.1.0";
    std::string bundleIdentifier = info ? info->string("CFBundleIdentifier").value_or("com.stagora.app") : "com.stagora.app";
    auto url = ModuleCatalogFeedVerifier::url(*configuration);
    if (!url) return nullptr;
    auto logger = std::make_shared<RuntimeLifecycleLogger>(paths);
    // Each log call turns the string fields into a JSON object for the lifecycle logger. The
    // closure holds the logger alive.
    Log log = [logger](const std::string& event, const std::map<std::string, std::string>& fields) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : fields) object[key] = value;
        logger->record(event, object);
    };
    return std::make_shared<PublishedModuleCatalogStore>(Settings{*url, std::move(*configuration), std::move(bundleIdentifier),
                                                                  std::move(appVersion), directory(paths),
                                                                  liveFetch(std::move(client), std::move(caFile)), std::move(log),
                                                                  pool});
}

PublishedModuleCatalogStore::Fetch PublishedModuleCatalogStore::liveFetch(std::shared_ptr<HttpClient> client,
                                                                          std::optional<fs::path> caFile) {
    // The client and CA file are captured by value, so the Fetch outlives this call.
    return [client, caFile](std::string url, std::optional<std::string> etag) -> asio::awaitable<Response> {
        HttpRequest request;
        request.method = "GET";
        request.url = std::move(url);
        request.headers = {{"Accept", "application/json"}};
        if (etag) request.headers.emplace_back("If-None-Match", *etag);
        request.timeout = requestTimeout;
        request.maximumBodyBytes = static_cast<std::size_t>(maximumCatalogBytes);
        // A feed may move behind a redirect; what arrives is verified by its signature. A
        // plain-http leg could still replay an older signed catalog or freeze it with 304s,
        // so every leg is https.
        request.followRedirects = true;
        request.httpsOnly = true;
        if (caFile) request.caFile = caFile->string();
        // The local copy lives in the coroutine frame. The client therefore stays alive across the
        // suspension even if the closure that captured it is gone.
        auto session = client;
        HttpResult result = co_await session->send(std::move(request));
        if (const HttpFailure* failure = failureOf(result)) {
            // Only the size limit counts as a bad feed; every other transport failure means the
            // feed was unavailable.
            if (failure->kind == HttpFailure::Kind::bodyTooLarge) throw AppUpdateError::invalidFeed();
            throw AppUpdateError::feedUnavailable();
        }
        const HttpResponse& response = *responseOf(result);
        // Every status is answered, including 304 and errors; performRefresh interprets it.
        co_return Response{response.status, response.body, response.header("ETag")};
    };
}

void PublishedModuleCatalogStore::log(const std::string& event, const std::map<std::string, std::string>& fields) const {
    if (settings_.log) settings_.log(event, fields);
}

asio::awaitable<PublishedModuleCatalog> PublishedModuleCatalogStore::verified(std::string data, bool fromDisk) {
    // Everything the check needs is copied in, so it can run on a pool thread without touching the
    // store. For a disk read, data is empty and the file is read inside the check, capped at
    // maximumCatalogBytes.
    auto check = [data = std::move(data), fromDisk, file = catalogFile(), configuration = settings_.configuration,
                  bundleIdentifier = settings_.bundleIdentifier, appVersion = settings_.appVersion](std::stop_token) {
        const std::string bytes = fromDisk ? OptionalModuleFiles::privateData(file, maximumCatalogBytes) : data;
        return ModuleCatalogFeedVerifier::verify(bytes, configuration, bundleIdentifier, appVersion);
    };
    // Without a pool the check runs inline, with a stop token that can never be requested.
    if (!settings_.pool) co_return check(std::stop_token());
    PublishedModuleCatalog catalog = co_await runBlocking(*settings_.pool, std::move(check));
    co_return catalog;
}

asio::awaitable<void> PublishedModuleCatalogStore::readStored() {
    auto self = shared_from_this();
    // Each save runs on the loop from its temporary file's creation to its rename, so what an
    // interrupted one left is all that can be there.
    OptionalModuleFiles::removeStaleTemporaries(settings_.directory);
    struct stat status {};
    // Only a missing file means no stored catalog. Other lstat errors go on to verification, which
    // fails there and is logged.
    if (::lstat(catalogFile().c_str(), &status) != 0 && errno == ENOENT) {
        loaded_ = true;
        co_return;
    }
    std::exception_ptr failure;
    try {
        // A rejected stored copy leaves current_ empty.
        PublishedModuleCatalog kept = co_await verified({}, true);
        current_ = std::move(kept);
    } catch (...) {
        failure = std::current_exception();
    }
    // loaded_ is set on both outcomes, so a bad copy is not read again.
    loaded_ = true;
    if (failure) log("module_catalog_stored_rejected", {{"reason", reasonOf(failure)}});
}

asio::awaitable<std::optional<PublishedModuleCatalog>> PublishedModuleCatalogStore::loadStored() {
    auto self = shared_from_this();
    // After the first load, answers current_, which a refresh may since have replaced.
    if (loaded_) co_return current_;
    // Callers that arrive while the kept copy is being read wait for that one reading.
    if (!loading_.valid()) {
        const Executor executor = co_await asio::this_coro::executor;
        asio::awaitable<void> body = readStored();
        loading_ = spawnTask(executor, std::move(body));
    }
    // A copy of the handle is joined, so the wait does not depend on the member.
    const Task<void> reading = loading_;
    co_await reading.join();
    co_return current_;
}

asio::awaitable<std::optional<PublishedModuleCatalog>> PublishedModuleCatalogStore::stored() {
    std::optional<PublishedModuleCatalog> kept = co_await loadStored();
    co_return kept;
}

asio::awaitable<std::optional<PublishedModuleCatalog>> PublishedModuleCatalogStore::refresh() {
    auto self = shared_from_this();
    // A refresh already under way is joined, and its result or failure is shared.
    if (refreshing_.valid() && !refreshing_.done()) {
        auto running = refreshing_;
        std::optional<PublishedModuleCatalog> shared = co_await running.join();
        co_return shared;
    }
    auto executor = co_await asio::this_coro::executor;
    auto task = spawnTask(executor, performRefresh());
    refreshing_ = task;
    std::optional<PublishedModuleCatalog> result;
    std::exception_ptr failure;
    try {
        std::optional<PublishedModuleCatalog> value = co_await task.join();
        result = std::move(value);
    } catch (...) {
        failure = std::current_exception();
    }
    // A caller that was cancelled while waiting leaves the task running for the others.
    if (refreshing_.done()) refreshing_ = {};
    // The task's failure, such as a cancellation, reaches this caller only after the handle is
    // cleared.
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

std::optional<std::string> PublishedModuleCatalogStore::keptTag() const {
    std::string bytes;
    try {
        // Any failure to read the tag file means no tag, so the next fetch is unconditional.
        bytes = OptionalModuleFiles::privateData(tagFile(), maximumTagBytes);
    } catch (...) {
        return std::nullopt;
    }
    // A tag that would break the header line is never sent.
    if (bytes.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
    // Invalid bytes become U+FFFD instead of making the tag unusable.
    return decodeLeniently(bytes);
}

void PublishedModuleCatalogStore::save(const std::string& data, const std::optional<std::string>& etag) {
    try {
        // The directory is prepared and leftover temporaries are removed before the catalog is
        // written; the tag is written afterwards.
        OptionalModuleFiles::prepareDirectory(settings_.directory);
        OptionalModuleFiles::removeStaleTemporaries(settings_.directory);
        OptionalModuleFiles::writePrivate(data, catalogFile());
        // A missing or oversized tag removes the old one. Otherwise a later request could be
        // conditioned on a tag that belongs to a different body.
        if (etag && etag->size() <= maximumTagBytes) {
            OptionalModuleFiles::writePrivate(*etag, tagFile());
        } else {
            struct stat status {};
            if (::lstat(tagFile().c_str(), &status) == 0) {
                OptionalModuleFiles::assertNoLinks(tagFile());
                fs::remove(tagFile());
            }
        }
    } catch (...) {
        // A failed save is only logged, so a fresh catalog still becomes current even though it
        // was not kept.
        log("module_catalog_not_saved", {{"reason", reasonOf(std::current_exception())}});
    }
}

asio::awaitable<std::optional<PublishedModuleCatalog>> PublishedModuleCatalogStore::performRefresh() {
    auto self = shared_from_this();
    const std::optional<PublishedModuleCatalog> held = co_await loadStored();
    std::optional<std::string> tag;
    // A tag is sent only with a held catalog, because a 304 answer would otherwise leave nothing
    // to use.
    if (held) tag = keptTag();
    auto fetch = settings_.fetch;
    Response response;
    std::exception_ptr failure;
    try {
        Response answered = co_await fetch(settings_.url, tag);
        response = std::move(answered);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log("module_catalog_unavailable", {{"reason", reasonOf(failure)}});
        co_return std::nullopt;
    }
    if (response.status == 200) {
        std::optional<PublishedModuleCatalog> fresh;
        std::exception_ptr rejection;
        try {
            PublishedModuleCatalog checked = co_await verified(response.data, false);
            fresh = std::move(checked);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            rejection = std::current_exception();
        }
        if (rejection) {
            log("module_catalog_rejected", {{"reason", reasonOf(rejection)}});
            co_return std::nullopt;
        }
        // For example, a held sequence of 12 refuses a fresh 11 and logs both numbers, while a
        // fresh 12 passes.
        if (held && fresh->sequence < held->sequence) {
            log("module_catalog_rollback_rejected",
                {{"sequence", std::to_string(fresh->sequence)}, {"stored", std::to_string(held->sequence)}});
            co_return std::nullopt;
        }
        // The catalog is saved before the equality test, so a changed tag is kept even when the
        // catalog is the same.
        save(response.data, response.etag);
        // An unchanged catalog answers nothing, because refresh answers only a replacement.
        if (held && *fresh == *held) co_return std::nullopt;
        current_ = fresh;
        co_return fresh;
    }
    if (response.status == 304) {
        // With nothing held no tag was sent, so a 304 leaves nothing to use and is logged as
        // unavailability.
        if (!held) log("module_catalog_unavailable", {{"status", "304"}});
        co_return std::nullopt;
    }
    // Any other status is logged with its number and answers nothing.
    log("module_catalog_unavailable", {{"status", std::to_string(response.status)}});
    co_return std::nullopt;
}

}  // namespace stagora
