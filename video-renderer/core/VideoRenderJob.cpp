/*
 * Turns a JSON job document into a checked VideoRenderJob and derives timing from it. decode
 * parses the bytes and reads each field through small helpers that throw Failure on a missing key
 * or a wrong JSON type, then calls validate for ranges and formats. Every structural problem
 * reports the field kPayload, while validate names the first field it rejects. frameCount and
 * position share one timeline: capture frame i sits at i / captureFps seconds, with the count-in
 * before the song. The origin helpers reparse renderURL on each call.
 */
#include "VideoRenderJob.h"

#include <cmath>

namespace stagora {

namespace {

// The field name every structural Failure carries, so such messages read as an invalid JSON
// payload rather than naming a key.
const char* const kPayload = "JSON payload";

// Looks the key up without inserting it; a missing key is a payload failure, not a null value.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw VideoRenderJob::Failure(kPayload);
    return *it;
}

std::string stringMember(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) throw VideoRenderJob::Failure(kPayload);
    return value.get<std::string>();
}

// Integers must be written as integers: 1.0 or 1e3 is not an integer here.
std::int64_t integerMember(const nlohmann::json& value) {
    // nlohmann keeps a non-negative integer literal as unsigned, so only negative integers return
    // here and the rest take the branch below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto unsignedValue = value.get<std::uint64_t>();
        // An unsigned value above INT64_MAX, such as 9223372036854775808, would wrap negative in
        // the cast, so it is rejected instead.
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) throw VideoRenderJob::Failure(kPayload);
        return static_cast<std::int64_t>(unsignedValue);
    }
    // Floats, strings, booleans, null, arrays and objects all end here.
    throw VideoRenderJob::Failure(kPayload);
}

std::int64_t integerMember(const nlohmann::json& object, const char* key) {
    return integerMember(member(object, key));
}

double numberValue(const nlohmann::json& value) {
    // Any JSON number, integer or float, is accepted and read as a double.
    if (!value.is_number()) throw VideoRenderJob::Failure(kPayload);
    return value.get<double>();
}

double numberMember(const nlohmann::json& object, const char* key) {
    return numberValue(member(object, key));
}

// ASCII letters, digits, '-' and '_'; any byte of a multi-byte UTF-8 character fails.
bool isTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Parse errors are rethrown as Failure(kPayload) rather than as nlohmann exceptions.
VideoRenderJob VideoRenderJob::decode(std::string_view bytes) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception&) {
        throw Failure(kPayload);
    }
    // A top-level array or scalar is rejected before any key is looked up.
    if (!document.is_object()) throw Failure(kPayload);

    VideoRenderJob job;
    // This catch turns nlohmann exceptions raised while reading values into the payload failure; a
    // Failure thrown by the helpers is not a json exception and passes through unchanged.
    try {
        job.renderURL = stringMember(document, "renderURL");
        // An unparseable URL is a payload failure here; one that parses but breaks the allowed
        // shape fails later in validate as render URL.
        if (!ParsedURL::parse(job.renderURL)) throw Failure(kPayload);
        job.sessionToken = stringMember(document, "sessionToken");
        job.backingAudioPath = stringMember(document, "backingAudioPath");
        job.outputPath = stringMember(document, "outputPath");
        job.width = integerMember(document, "width");
        job.height = integerMember(document, "height");
        job.captureFps = integerMember(document, "captureFps");
        job.outputFps = integerMember(document, "outputFps");
        job.songStartTime = numberMember(document, "songStartTime");
        job.songDurationSeconds = numberMember(document, "songDurationSeconds");
        const auto& countIn = member(document, "countIn");
        if (!countIn.is_object()) throw Failure(kPayload);
        job.countIn.durationSeconds = numberMember(countIn, "durationSeconds");
        const auto& offsets = member(countIn, "clickOffsetsSeconds");
        if (!offsets.is_array()) throw Failure(kPayload);
        // Each element must be a number, so a single string element rejects the whole document;
        // the count and range are left to validate.
        for (const auto& offset : offsets) job.countIn.clickOffsetsSeconds.push_back(numberValue(offset));
        job.countIn.accentIndex = integerMember(countIn, "accentIndex");
    } catch (const nlohmann::json::exception&) {
        throw Failure(kPayload);
    }
    // Runs last, so every field is filled before the range checks read it.
    job.validate();
    return job;
}

void VideoRenderJob::validate() const {
    if (!isAllowedRenderURL(renderURL)) throw Failure("render URL");

    // 16 to 256 characters, each from the token alphabet; a 15-character token fails on length
    // alone.
    bool tokenValid = sessionToken.size() >= 16 && sessionToken.size() <= 256;
    for (char c : sessionToken) tokenValid = tokenValid && isTokenCharacter(c);
    if (!tokenValid) throw Failure("session token");

    // Both paths must be absolute; the output must also end in .mp4 in any letter case, so
    // /tmp/Out.MP4 passes.
    if (backingAudioPath.empty() || backingAudioPath[0] != '/') throw Failure("backing audio path");
    if (outputPath.empty() || outputPath[0] != '/' || !endsWith(asciiLower(outputPath), ".mp4"))
        throw Failure("output path");

    // Even sizes from 16x16 up to 7680x4320; 1920x1081 fails on the odd height.
    if (width < 16 || width > 7680 || height < 16 || height > 4320 || width % 2 != 0 || height % 2 != 0)
        throw Failure("frame size");
    // The output rate must be a whole multiple of the capture rate: 30 to 60 passes, 25 to 60
    // fails because 60 % 25 is 10.
    if (captureFps < 1 || captureFps > 60 || outputFps < 1 || outputFps > 60 || outputFps % captureFps != 0)
        throw Failure("frame rate");
    // isfinite is needed because NaN < 0 is false, so a NaN start would otherwise pass.
    if (!std::isfinite(songStartTime) || songStartTime < 0) throw Failure("song start");
    // Written as a negated range so that a NaN duration fails as well.
    if (!(songDurationSeconds > 0 && songDurationSeconds <= 14400)) throw Failure("song duration");
    if (!(countIn.durationSeconds > 0 && countIn.durationSeconds <= 60)) throw Failure("count-in duration");

    const auto& offsets = countIn.clickOffsetsSeconds;
    // Between 1 and 32 clicks, each in [0, durationSeconds); a click at exactly the count-in's end
    // fails.
    bool clicksValid = !offsets.empty() && offsets.size() <= 32;
    for (double offset : offsets) {
        clicksValid = clicksValid && std::isfinite(offset) && offset >= 0 && offset < countIn.durationSeconds;
    }
    if (!clicksValid) throw Failure("count-in clicks");
}

bool VideoRenderJob::isAllowedRenderURL(const std::string& text) {
    auto url = ParsedURL::parse(text);
    if (!url) return false;
    if (!url->scheme) return false;
    auto scheme = asciiLower(*url->scheme);
    if (scheme != "http" && scheme != "https") return false;
    // A bracketed host is refused before the name comparison.
    if (!url->host || url->hostIsBracketed) return false;
    auto host = asciiLower(*url->host);
    if (host != "127.0.0.1" && host != "localhost") return false;
    if (url->user || url->password || url->query || url->fragment) return false;
    static const std::string prefix = "/export/render/";
    // rfind starting at position 0 only tests whether the path begins with the prefix.
    if (url->path.rfind(prefix, 0) != 0) return false;
    // /export/render/abc passes, /export/render/ fails here, and /export/render/a/b fails on the
    // slash search below.
    if (url->path.size() <= prefix.size()) return false;
    return url->path.find('/', prefix.size()) == std::string::npos;
}

// Writes the same keys decode reads, with countIn as a nested object.
nlohmann::json VideoRenderJob::toJSON() const {
    return nlohmann::json{
        {"renderURL", renderURL},
        {"sessionToken", sessionToken},
        {"backingAudioPath", backingAudioPath},
        {"outputPath", outputPath},
        {"width", width},
        {"height", height},
        {"captureFps", captureFps},
        {"outputFps", outputFps},
        {"songStartTime", songStartTime},
        {"songDurationSeconds", songDurationSeconds},
        {"countIn",
         {{"durationSeconds", countIn.durationSeconds},
          {"clickOffsetsSeconds", countIn.clickOffsetsSeconds},
          {"accentIndex", countIn.accentIndex}}},
    };
}

double VideoRenderJob::totalDurationSeconds() const {
    return countIn.durationSeconds + songDurationSeconds;
}

// Rounds up so a partial frame is still captured: a 2 s count-in plus a 10.5 s song at 30 fps is
// 375 frames, and a 10.51 s song gives ceil(375.3) = 376.
std::int64_t VideoRenderJob::frameCount() const {
    return static_cast<std::int64_t>(std::ceil((countIn.durationSeconds + songDurationSeconds) * captureFps));
}

double VideoRenderJob::position(std::int64_t frame) const {
    // Frame time minus the count-in: at 30 fps with a 2 s count-in, frame 30 gives -1, clamped to
    // 0, so it shows songStartTime, and frame 90 gives songStartTime + 1. NaN, as from 0/0 when
    // captureFps and frame are both 0, also becomes 0.
    double d = static_cast<double>(frame) / static_cast<double>(captureFps) - countIn.durationSeconds;
    if (std::isnan(d) || d < 0) d = 0;
    return songStartTime + d;
}

// Empty when renderURL does not parse.
std::string VideoRenderJob::allowedOrigin() const {
    auto url = ParsedURL::parse(renderURL);
    return url ? url->origin() : std::string();
}

std::string VideoRenderJob::canonicalOrigin() const {
    auto url = ParsedURL::parse(renderURL);
    return url ? url->canonicalOrigin() : std::string();
}

}  // namespace stagora
