#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ParsedURL.h"

namespace stagora {

// The validated render job: what page to load, where the sound comes from, where
// the MP4 goes, and the frame size, rates and timeline stretch to capture.
struct VideoRenderJob {
    struct CountIn {
        double durationSeconds = 0;
        std::vector<double> clickOffsetsSeconds;
        std::int64_t accentIndex = 0;

        bool operator==(const CountIn&) const = default;
    };

    class Failure : public std::runtime_error {
    public:
        explicit Failure(std::string field)
            : std::runtime_error("The video render job has an invalid " + field + "."), field_(std::move(field)) {}
        const std::string& field() const { return field_; }
        bool operator==(const Failure& other) const { return field_ == other.field_; }

    private:
        std::string field_;
    };

    std::string renderURL;
    std::string sessionToken;
    std::string backingAudioPath;
    std::string outputPath;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t captureFps = 0;
    std::int64_t outputFps = 0;
    double songStartTime = 0;
    double songDurationSeconds = 0;
    CountIn countIn;

    bool operator==(const VideoRenderJob&) const = default;

    // Parses and validates the job document; throws Failure.
    static VideoRenderJob decode(std::string_view bytes);
    // Throws Failure for the first check that does not hold.
    void validate() const;
    static bool isAllowedRenderURL(const std::string& url);

    nlohmann::json toJSON() const;

    double totalDurationSeconds() const;
    std::int64_t frameCount() const;
    double position(std::int64_t frame) const;
    // scheme://host[:port] as the address writes it (scheme in lower case).
    std::string allowedOrigin() const;
    // The origin every page check compares against: host in lower case and the
    // default port left out, so that equivalent spellings of the address agree.
    std::string canonicalOrigin() const;
};

}  // namespace stagora
