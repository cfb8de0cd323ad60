/*
 * Chooses the package to install for one module from the embedded catalog and the published
 * catalog. Candidates are the first embedded package with the id, then each published package with
 * the id and a parseable version. When an embedded package exists, a published one is kept only if
 * its archive differs from the bundle's and its version is not lower. The caller's predicate
 * filters the candidates, and ordersBelow ranks the survivors into the target. When every
 * candidate fails the predicate, the first one is reported as incompatible.
 */
#include "Modules/OptionalModuleSelection.h"

#include "Models/AppVersion.h"

namespace stagora {

namespace {

struct Candidate {
    const OptionalModulePackage* package;
    std::optional<ISO8601::Instant> publishedAt;  // none for the bundle package
    std::optional<AppVersion> version;
};

// Whether `best` orders strictly below `next`.
bool ordersBelow(const Candidate& best, const Candidate& next) {
    // The versions decide only when both are present and unequal.
    if (best.version && next.version && !(*best.version == *next.version)) {
        if (*best.version < *next.version) return true;
        if (*next.version < *best.version) return false;
        // Neither lower nor equal (pre-release spellings such as 01 and 1): fall through to dates.
    } else if (best.version.has_value() != next.version.has_value()) {
        // Exactly one side has a version, and that side ranks higher, e.g. a published 1.0.0 over
        // a bundle package whose version does not parse.
        return next.version.has_value();
    }
    // A candidate without a date (the bundle package) is never displaced on a version tie.
    if (!best.publishedAt) return false;
    if (!next.publishedAt) return true;
    // Equal dates answer false, so the earlier candidate stays.
    return *best.publishedAt < *next.publishedAt;
}

}  // namespace

OptionalModuleSelection OptionalModuleSelection::make(OptionalModuleID id, const OptionalModuleCatalog& embedded,
                                                      const std::optional<PublishedModuleCatalog>& published,
                                                      const Compatibility& compatible) {
    std::vector<Candidate> candidates;
    const OptionalModulePackage* bundled = nullptr;
    for (const auto& package : embedded.modules) {
        if (package.id == id) {
            bundled = &package;
            candidates.push_back({&package, std::nullopt, AppVersion::make(package.version)});
            break;
        }
    }
    std::optional<AppVersion> bundledVersion = bundled ? AppVersion::make(bundled->version) : std::nullopt;
    if (published) {
        for (const auto& entry : published->modules) {
            if (entry.package.id != id) continue;
            auto version = AppVersion::make(entry.package.version);
            if (!version) continue;
            if (bundled) {
                // Example with a bundle at 1.2.0 and checksum A: a published 1.1.0 is skipped,
                // 1.2.0 with checksum A is skipped as the same archive, and 1.2.0 with checksum B
                // is kept. If the bundle version does not parse, every published package is
                // skipped.
                if (entry.package.sha256 == bundled->sha256 || !bundledVersion || *version < *bundledVersion) continue;
            }
            candidates.push_back({&entry.package, entry.publishedAt, version});
        }
    }

    OptionalModuleSelection selection;
    const Candidate* best = nullptr;
    for (const auto& candidate : candidates) {
        if (!compatible(*candidate.package)) continue;
        selection.accepted.push_back(*candidate.package);
        // Replacement needs a strict ordersBelow, so on a full tie the earlier candidate keeps the
        // place.
        if (!best || ordersBelow(*best, candidate)) best = &candidate;
    }
    if (best) selection.target = *best->package;
    // The first candidate is the bundle package whenever one exists.
    if (!candidates.empty() && selection.accepted.empty()) selection.incompatible = *candidates.front().package;
    return selection;
}

std::optional<OptionalModulePackage> OptionalModuleSelection::installed(std::string_view sha256,
                                                                        std::string_view version) const {
    for (const auto& package : accepted) {
        // Both are exact string matches, so "1.0" and "1.0.0" do not match.
        if (package.sha256 == sha256 && package.version == version) return package;
    }
    return std::nullopt;
}

}  // namespace stagora
