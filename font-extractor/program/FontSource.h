#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stagora {

// One variation axis of a face as the font reports it. A bound the font does not give
// stays empty.
struct FontVariationAxis {
    std::uint32_t tag = 0;
    std::optional<double> minimum;
    std::optional<double> maximum;
};

// A face that the installed fonts offered for a family and a variant.
class FontCandidate {
public:
    virtual ~FontCandidate() = default;
    // Every family name the face is known under; empty when it names none.
    virtual std::vector<std::string> familyNames() const = 0;
    virtual std::string postscriptName() const = 0;
    virtual bool hasBoldTrait() const = 0;
    virtual bool hasItalicTrait() const = 0;
    virtual std::vector<FontVariationAxis> variationAxes() const = 0;
    // The face rebuilt as a stand-alone font file; throws FontResourceError.
    virtual std::vector<std::uint8_t> extract() const = 0;
};

// The installed fonts: which families exist and which face best fits a family with
// a weight and a slant.
class FontSource {
public:
    virtual ~FontSource() = default;
    virtual std::vector<std::string> availableFamilies() = 0;
    virtual std::unique_ptr<FontCandidate> font(const std::string& family, bool bold, bool italic) = 0;
};

}  // namespace stagora
