#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace stagora {

// A description of an existing video file: its duration and its first video and
// audio tracks.
struct VideoProbe {
    struct Video {
        std::string codec;
        std::int64_t width = 0;
        std::int64_t height = 0;
        double frameRate = 0;
        bool operator==(const Video&) const = default;
    };
    struct Audio {
        std::string codec;
        std::int64_t channels = 0;
        double sampleRate = 0;
        bool operator==(const Audio&) const = default;
    };

    // A failure of the media library, with its own description.
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    double durationSeconds = 0;
    std::optional<Video> video;
    std::optional<Audio> audio;

    bool operator==(const VideoProbe&) const = default;

    // Reads the regular file at path, whatever its name looks like (never an address);
    // anything else, such as a pipe, socket, device or folder, is refused at once. Throws Failure.
    static VideoProbe probe(const std::string& path);
    // The name of a four-character code written most significant byte first.
    static std::string codecName(std::uint32_t code);

    nlohmann::json toJSON() const;
    static VideoProbe fromJSON(const nlohmann::json& json);
};

}  // namespace stagora
