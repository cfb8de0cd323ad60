/*
 * Finds the installed faces of one family through a FontSource, writes each distinct face into a
 * folder and describes them as JSON. run walks the four style variants in a fixed order and asks
 * the source for the best face of each. It drops faces from other families and faces already
 * written, then extracts the rest and hands their bytes to writeFace. A variant's row number
 * becomes its file name, so gaps in the names show which variants had no face of their own. encode
 * turns the returned Result into compact JSON, and every failure leaves as an exception.
 */
#include "FontExtractor.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "FontResourceError.h"

namespace stagora {

namespace {

struct Variant {
    bool bold;
    bool italic;
};

// The row's position is the face number that names its file.
constexpr Variant variants[] = {{false, false}, {true, false}, {false, true}, {true, true}};

[[noreturn]] void fail(FontResourceError::Case value) { throw FontResourceError(value); }

bool hasStyleAxis(const std::vector<FontVariationAxis>& axes)
{
    // A face with a slant or italic axis can be shown both upright and slanted, and run uses this
    // to keep its two styles apart.
    for (const auto& axis : axes)
        if (axis.tag == FontExtractor::axisSlant || axis.tag == FontExtractor::axisItalic)
            return true;
    return false;
}

std::string normalized(const std::string& text)
{
    // Decomposing to NFD makes a precomposed letter match its base-plus-mark spelling; case is not
    // folded, so "dejavu sans" stays different from "DejaVu Sans".
    gchar* folded = g_utf8_normalize(text.data(), gssize(text.size()), G_NORMALIZE_NFD);
    if (folded == nullptr)
        return text;  // not UTF-8: only the same bytes are the same name
    std::string result(folded);
    g_free(folded);
    return result;
}

nlohmann::ordered_json number(double value)
{
    // Whole numbers below 1e15 in magnitude convert to int64 exactly and print without a fraction:
    // a bound of 100.0 becomes 100, while 99.5 stays a double.
    if (std::trunc(value) == value && std::fabs(value) < 1e15)
        return std::int64_t(value);
    return value;
}

}  // namespace

bool FontExtractor::sameFamilyName(const std::string& a, const std::string& b)
{
    return a == b || normalized(a) == normalized(b);
}

std::optional<std::pair<double, double>> FontExtractor::weightRange(const std::vector<FontVariationAxis>& axes)
{
    for (const auto& axis : axes) {
        if (axis.tag != axisWeight)
            continue;
        // A weight axis that lacks either bound gives no range at all rather than half of one.
        if (!axis.minimum || !axis.maximum)
            return std::nullopt;
        const double minimum = *axis.minimum;
        const double maximum = *axis.maximum;
        // Example: 100 to 900 passes; 0 to 900 fails the minimum, 1 to 50 fails the floor on the
        // maximum, and 600 to 400 is reversed; a NaN bound fails every comparison and is refused
        // as well.
        if (!(minimum >= 1 && maximum <= 1000 && maximum >= 100 && maximum >= minimum))
            fail(FontResourceError::Case::malformed);
        return std::pair{minimum, maximum};
    }
    return std::nullopt;
}

void FontExtractor::writeFace(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    const auto describe = [&](int error) { return path.string() + ": " + std::strerror(error); };
    // With O_EXCL, open fails with EEXIST when the name exists, so a second run into the same
    // folder stops at face-0; O_NOFOLLOW refuses a symbolic link as the final component.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        throw FaceWriteError(describe(errno));
    std::size_t done = 0;
    // write may accept fewer bytes than it was given, so the loop resumes at done until every byte
    // is out.
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno, so EIO is reported for it.
            const int error = written < 0 ? errno : EIO;
            ::close(fd);
            // The half-written file is ours alone: leaving it would look like a face.
            ::unlink(path.c_str());
            throw FaceWriteError(describe(error));
        }
        done += std::size_t(written);
    }
    // close can report a deferred write error; the file is removed then too, so only complete
    // files remain.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw FaceWriteError(describe(error));
    }
}

FontExtractor::Result FontExtractor::run(const std::vector<std::string>& arguments, FontSource& source)
{
    // A wrong argument count is reported as the same unavailable case as an unknown family.
    if (arguments.size() != 2)
        fail(FontResourceError::Case::unavailable);
    const std::string& family = arguments[0];
    const std::filesystem::path folder(arguments[1]);

    bool installed = false;
    // Checking the installed list first keeps fontconfig's closest-match fallback from answering
    // an unknown family with another family's faces.
    for (const auto& name : source.availableFamilies())
        if (sameFamilyName(name, family)) {
            installed = true;
            break;
        }
    if (!installed)
        fail(FontResourceError::Case::unavailable);

    Result result{family, {}};
    std::set<std::string> seenKeys;
    // n is both the variant's row and the number in its file name: face-0 regular, face-1 bold,
    // face-2 italic, face-3 bold italic.
    for (std::size_t n = 0; n < std::size(variants); ++n) {
        const Variant& variant = variants[n];
        const auto font = source.font(family, variant.bold, variant.italic);
        if (!font)
            continue;
        bool sameFamily = false;
        for (const auto& name : font->familyNames())
            if (sameFamilyName(name, family))
                sameFamily = true;
        if (!sameFamily)
            continue;  // a substitute from another family

        const std::string postscriptName = font->postscriptName();
        const auto axes = font->variationAxes();
        const auto range = weightRange(axes);

        bool italic = font->hasItalicTrait();
        // Example: a family with only regular and italic files gets its regular face back for the
        // bold request; it has the same PostScript name and no style axis, so its key repeats and
        // face-1 is never written.
        std::string key = postscriptName;
        if (hasStyleAxis(axes)) {
            // One face reaches upright and slanted through its axes: both get written.
            italic = italic || variant.italic;
            key += italic ? ":italic" : ":normal";
        }
        if (!seenKeys.insert(key).second)
            continue;

        const auto bytes = font->extract();
        // "OTTO" starts an sfnt file with CFF outlines; any other start is labelled TrueType.
        const bool opentype = bytes.size() >= 4 && bytes[0] == 'O' && bytes[1] == 'T' && bytes[2] == 'T' && bytes[3] == 'O';
        const std::string file = "face-" + std::to_string(n) + (opentype ? ".otf" : ".ttf");
        // A write failure throws out of run, and the faces written before it stay in the folder.
        writeFace(folder / file, bytes);

        // The weight comes only from the bold trait, 700 or 400; the axis range is carried
        // separately.
        result.faces.push_back(Face{
            file,
            font->postscriptName(),
            font->hasBoldTrait() ? 700 : 400,
            range,
            italic ? "italic" : "normal",
            opentype ? "opentype" : "truetype",
        });
    }
    // A family that is listed but yields no face of its own is reported like an unknown one.
    if (result.faces.empty())
        fail(FontResourceError::Case::unavailable);
    return result;
}

std::string FontExtractor::encode(const Result& result)
{
    nlohmann::ordered_json faces = nlohmann::ordered_json::array();
    for (const auto& face : result.faces) {
        nlohmann::ordered_json object;
        object["file"] = face.file;
        object["postscriptName"] = face.postscriptName;
        object["weight"] = face.weight;
        // A face without a weight axis has no "weightRange" key at all rather than a null; a range
        // is written as a two-element array, minimum first.
        if (face.weightRange)
            object["weightRange"] = {number(face.weightRange->first), number(face.weightRange->second)};
        object["style"] = face.style;
        object["format"] = face.format;
        faces.push_back(std::move(object));
    }
    nlohmann::ordered_json document;
    document["family"] = result.family;
    document["faces"] = std::move(faces);
    // Invalid UTF-8 in a name is replaced rather than losing the whole result.
    const std::string text = document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // "/" only occurs inside strings in JSON text, so this touches nothing else.
        if (c == '/')
            escaped += "\\/";
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace stagora
