// Installs a module with the real module manager into a data folder that a bench or power-cut
// script chose, from a package it made beforehand; the download is a copy of the local archive,
// everything after it (checks, extraction, verification, activation, receipt, clean-up) is the
// manager's own.
//
//   prepare <work> <small files> <bytes each> [<large files> <MiB each>]
//       writes <work>/package.zip, a bundle at <work>/Stagora.app whose catalog lists it, and a
//       signed module feed listing it too (<work>/feed.json, <work>/feed.key: the raw public key)
//   install <work> <support> [catalog]
//       with "catalog": first keeps the signed feed as the published catalog's saved copy and
//       prints "catalog saved"; then installs and prints "installed <seconds>"
//   inspect <work> <support>
//       prints "module <state>" as a fresh manager finds it, and "catalog <sequence>" or
//       "catalog none" for the saved copy
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "ModulePackageBuilder.h"
#include "Modules/ModuleFixtures.h"
#include "Modules/OptionalModuleManager.h"
#include "Modules/PublishedModuleCatalogStore.h"
#include "Platform/CoreLoop.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

// Handed only to AppUpdateConfiguration; the catalog store's `fetch` serves the saved feed, so
// nothing is requested from it.
constexpr const char* feedAddress = "https://updates.example.com/stagora/latest.json";

// Reads the whole file as bytes. A missing file throws, which main reports as "failed:" with exit
// code 1.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates any earlier content. The stream state is checked after the write, so a failed open and
// a failed write both throw.
void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

int prepare(const fs::path& work, std::size_t smallFiles, std::size_t smallBytes, std::size_t largeFiles, std::size_t largeMiB) {
    fs::create_directories(work);
    // Fixed seed, so the same arguments build the same package bytes on every run.
    std::mt19937_64 random(46);
    ModulePackageBuilder builder(OptionalModuleID::vision, "1.0.0");
    for (std::size_t i = 0; i < smallFiles; ++i) {
        std::string data(smallBytes, '\0');
        for (auto& c : data) c = static_cast<char>('a' + random() % 26);
        // Small files are spread over 20 folders by index mod 20; for example, file 45 goes to
        // lib/pkg5/file45.py.
        builder.file("lib/pkg" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".py", std::move(data));
    }
    for (std::size_t i = 0; i < largeFiles; ++i) {
        std::string data(largeMiB * 1048576, '\0');
        // Large files get eight random bytes per draw; whole MiB sizes leave no unfilled tail.
        for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
            const std::uint64_t value = random();
            std::memcpy(data.data() + at, &value, 8);
        }
        builder.file("models/weights" + std::to_string(i) + ".bin", std::move(data));
    }
    const BuiltModulePackage built = builder.build();
    writeFile(work / "package.zip", built.archive);
    writeBundleCatalog(work / "Stagora.app", {built});
    // The live installer IO in manager() points at this Worker folder, so it must exist.
    fs::create_directories(work / "Stagora.app" / "Contents" / "Resources" / "Worker");

    FeedSigner signer(work);
    // The package's JSON is dumped and parsed again to obtain an nlohmann::json value for the feed
    // entry.
    const nlohmann::json entry = FeedSigner::entry(nlohmann::json::parse(built.package.toJSON().dump()));
    // The catalog's sequence is 7, which inspect prints as "catalog 7" once the signed feed has
    // been kept as the saved copy.
    writeFile(work / "feed.json", signer.envelope(FeedSigner::catalogPayload(7, nlohmann::json::array({entry}))));
    // The public key is written as raw bytes; catalogStore reads it back byte for byte into the
    // update configuration.
    writeFile(work / "feed.key", std::string(signer.publicKey.begin(), signer.publicKey.end()));
    std::printf("package %zu files, %zu bytes\n", built.package.files.size(), built.archive.size());
    return 0;
}

// Every fetch answers status 200 with the prepared feed body and no third field.
asio::awaitable<PublishedModuleCatalogStore::Response> answerWith(std::string body) {
    co_return PublishedModuleCatalogStore::Response{200, std::move(body), std::nullopt};
}

// Builds a catalog store configured with the key from feed.key and the "stable" channel. Its
// `fetch` ignores both arguments and serves feed.json, so no network is used. It saves into the
// directory derived from `paths`.
std::shared_ptr<PublishedModuleCatalogStore> catalogStore(const fs::path& work, const ApplicationPaths& paths,
                                                          asio::thread_pool& pool) {
    const std::string key = readFile(work / "feed.key");
    PublishedModuleCatalogStore::Settings settings;
    settings.url = "https://updates.example.com/stagora/modules.json";
    settings.configuration = *AppUpdateConfiguration::make(feedAddress, "stable", "test-key",
                                                           std::vector<std::uint8_t>(key.begin(), key.end()));
    settings.bundleIdentifier = "com.stagora.app";
    settings.appVersion = "1.0.0";
    settings.directory = PublishedModuleCatalogStore::directory(paths);
    const std::string feed = readFile(work / "feed.json");
    settings.fetch = [feed](std::string, std::optional<std::string>) { return answerWith(feed); };
    // Prints each catalog event's name so a driving script can follow what the store did.
    settings.log = [](const std::string& event, const std::map<std::string, std::string>&) {
        std::printf("event %s\n", event.c_str());
    };
    settings.pool = &pool;
    return std::make_shared<PublishedModuleCatalogStore>(std::move(settings));
}

// Stands in for the network download. copy_file with default options throws if `destination`
// already exists.
asio::awaitable<void> copyArchive(fs::path source, fs::path destination) {
    fs::copy_file(source, destination);
    co_return;
}

std::shared_ptr<OptionalModuleManager> manager(const fs::path& work, const ApplicationPaths& paths, CoreLoop& loop,
                                               std::shared_ptr<PublishedModuleCatalogStore> store) {
    const ApplicationBundle bundle(work / "Stagora.app", work / "Stagora.app" / "Contents" / "Resources");
    OptionalModuleCatalog::Loaded loaded = OptionalModuleCatalog::load(bundle);
    OptionalModuleManager::Configuration configuration{paths, std::move(loaded.catalog), loaded.catalogInvalid, std::move(store)};
    // Live installer IO with an empty download configuration; its `download` is replaced just
    // below.
    configuration.io = OptionalModuleInstallerIO::live(loop.blockingPool(), work / "Stagora.app" / "Contents" / "Resources" / "Worker",
                                                       OptionalModuleManager::partialsRoot(paths), {});
    const fs::path archive = work / "package.zip";
    // Progress reports are ignored; the copy finishes in one step.
    configuration.io.download = [archive](OptionalModulePackage, fs::path destination, OptionalModuleInstallerIO::Progress) {
        return copyArchive(archive, std::move(destination));
    };
    configuration.pool = &loop.blockingPool();
    return std::make_shared<OptionalModuleManager>(std::move(configuration));
}

asio::awaitable<void> saveCatalog(std::shared_ptr<PublishedModuleCatalogStore> store) {
    const std::optional<PublishedModuleCatalog> saved = co_await store->refresh();
    std::printf("catalog %s\n", saved ? "saved" : "not saved");
    // Flushed at once so a script watching stdout sees the line even if the process is cut off
    // soon after.
    std::fflush(stdout);
}

int install(const fs::path& work, const fs::path& support, bool withCatalog) {
    CoreLoop loop(4);
    const ApplicationPaths paths(support, support / "caches", support / "reaper", support / "home");
    std::shared_ptr<PublishedModuleCatalogStore> store;
    if (withCatalog) {
        store = catalogStore(work, paths, loop.blockingPool());
        // The catalog is saved before the manager is built, so the manager receives a store that
        // already holds the saved copy.
        loop.runUntilComplete(saveCatalog(store));
    }
    auto installer = manager(work, paths, loop, store);
    const auto started = std::chrono::steady_clock::now();
    // Runs the whole install on the loop with a ten-minute limit; only this call is timed.
    const ModuleInstallationStatus status = loop.runUntilComplete(installer->install(OptionalModuleID::vision, {}), std::chrono::minutes(10));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // Any final state other than ready counts as a failure, with exit code 1.
    if (status.state != ModuleInstallationState::ready) {
        std::printf("not installed\n");
        return 1;
    }
    std::printf("installed %.4f\n", took.count());
    std::fflush(stdout);
    return 0;
}

// Names printed by inspect; a value outside the listed cases prints "unknown".
const char* stateName(ModuleInstallationState state) {
    switch (state) {
    case ModuleInstallationState::missing: return "missing";
    case ModuleInstallationState::available: return "available";
    case ModuleInstallationState::incompatible: return "incompatible";
    case ModuleInstallationState::downloading: return "downloading";
    case ModuleInstallationState::verifying: return "verifying";
    case ModuleInstallationState::ready: return "ready";
    case ModuleInstallationState::failed: return "failed";
    }
    return "unknown";
}

int inspect(const fs::path& work, const fs::path& support) {
    CoreLoop loop(4);
    const ApplicationPaths paths(support, support / "caches", support / "reaper", support / "home");
    auto store = catalogStore(work, paths, loop.blockingPool());
    // Reads only the saved copy through stored(); the fetch is not used here.
    const std::optional<PublishedModuleCatalog> kept = loop.runUntilComplete(store->stored());
    auto inspector = manager(work, paths, loop, store);
    const auto statuses = loop.runUntilComplete(inspector->inspect(), std::chrono::minutes(10));
    // The statuses are indexed by the module ID's underlying value.
    std::printf("module %s\n", stateName(statuses[static_cast<std::size_t>(OptionalModuleID::vision)].state));
    if (kept) {
        std::printf("catalog %lld\n", static_cast<long long>(kept->sequence));
    } else {
        std::printf("catalog none\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        // argc 5 gives the small files only; argc 7 adds the large files. stoul throws on a
        // non-numeric count, which the catch reports.
        if (mode == "prepare" && (argc == 5 || argc == 7)) {
            return prepare(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), argc == 7 ? std::stoul(argv[5]) : 0,
                           argc == 7 ? std::stoul(argv[6]) : 0);
        }
        // A fifth argument is accepted only when it is exactly "catalog".
        if (mode == "install" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "catalog"))) {
            return install(argv[2], argv[3], argc == 5);
        }
        if (mode == "inspect" && argc == 4) return inspect(argv[2], argv[3]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: prepare <work> <files> <bytes> [<large files> <MiB>] | install <work> <support> [catalog] | "
                 "inspect <work> <support>\n");
    return 2;
}
