/*
 * Answers FontSource queries with fontconfig and opens each chosen face with FreeType. The source
 * holds one fontconfig configuration and one FreeType library for its whole lifetime. font builds
 * a match pattern, lets fontconfig pick the closest installed face, and opens that file and index
 * with FreeType. It wraps the face in a candidate that reads names, traits and axes from it and
 * rebuilds its file through SFNTFont.
 */
#include "FontconfigFontSource.h"

#include <set>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H

#include "FontResourceError.h"
#include "SFNTFont.h"

namespace stagora {

namespace {

// Owns its FT_Face and releases it in the destructor; the library handle belongs to the source and
// is used here only to free axis data.
class FreeTypeCandidate final : public FontCandidate {
public:
    FreeTypeCandidate(FT_Library library, FT_Face face, std::vector<std::string> families, std::string fallbackName)
        : library_(library), face_(face), families_(std::move(families)), fallbackName_(std::move(fallbackName))
    {
    }
    ~FreeTypeCandidate() override { FT_Done_Face(face_); }

    std::vector<std::string> familyNames() const override { return families_; }

    std::string postscriptName() const override
    {
        // FreeType gives no name for some faces; fontconfig's PostScript name is used then, and it
        // is empty if fontconfig had none.
        if (const char* name = FT_Get_Postscript_Name(face_))
            return name;
        return fallbackName_;
    }

    bool hasBoldTrait() const override { return (face_->style_flags & FT_STYLE_FLAG_BOLD) != 0; }
    bool hasItalicTrait() const override { return (face_->style_flags & FT_STYLE_FLAG_ITALIC) != 0; }

    std::vector<FontVariationAxis> variationAxes() const override
    {
        std::vector<FontVariationAxis> axes;
        if (!FT_HAS_MULTIPLE_MASTERS(face_))
            return axes;
        FT_MM_Var* master = nullptr;
        // A face whose variation data cannot be read is treated as having no axes.
        if (FT_Get_MM_Var(face_, &master) != 0 || master == nullptr)
            return axes;
        for (FT_UInt i = 0; i < master->num_axis; ++i) {
            const FT_Var_Axis& axis = master->axis[i];
            // FreeType gives axis bounds in 16.16 fixed point, so 0x01900000 divided by 65536 is
            // 400; both bounds are always filled here.
            axes.push_back({std::uint32_t(axis.tag), double(axis.minimum) / 65536.0, double(axis.maximum) / 65536.0});
        }
        FT_Done_MM_Var(library_, master);
        return axes;
    }

    std::vector<std::uint8_t> extract() const override { return SFNTFont::extract(face_); }

private:
    FT_Library library_;
    FT_Face face_;
    std::vector<std::string> families_;
    std::string fallbackName_;
};

std::vector<std::string> familiesOf(FcPattern* pattern)
{
    std::vector<std::string> families;
    FcChar8* value = nullptr;
    // fontconfig can hold several family values for one font, such as localized names; the index
    // rises until a lookup stops matching.
    for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &value) == FcResultMatch; ++i)
        families.emplace_back(reinterpret_cast<const char*>(value));
    return families;
}

}  // namespace

FontconfigFontSource::FontconfigFontSource()
{
    config_ = FcInitLoadConfigAndFonts();
    if (config_ == nullptr || FT_Init_FreeType(&library_) != 0)
        throw FontResourceError(FontResourceError::Case::unavailable);
}

FontconfigFontSource::~FontconfigFontSource()
{
    if (library_ != nullptr)
        FT_Done_FreeType(library_);
    if (config_ != nullptr)
        FcConfigDestroy(config_);
}

std::vector<std::string> FontconfigFontSource::availableFamilies()
{
    std::set<std::string> names;
    // An empty pattern lists every font, and the object set keeps only the family names; the
    // std::set below removes repeats and sorts them.
    FcPattern* all = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    if (FcFontSet* set = FcFontList(config_, all, objects)) {
        for (int i = 0; i < set->nfont; ++i)
            for (auto& name : familiesOf(set->fonts[i]))
                names.insert(std::move(name));
        FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(objects);
    FcPatternDestroy(all);
    return {names.begin(), names.end()};
}

std::unique_ptr<FontCandidate> FontconfigFontSource::font(const std::string& family, bool bold, bool italic)
{
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
    // Configuration substitution runs before default substitution, as fontconfig expects before
    // matching; FcFontMatch then returns the closest font, which may belong to another family.
    FcConfigSubstitute(config_, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult outcome = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config_, pattern, &outcome);
    FcPatternDestroy(pattern);
    if (match == nullptr)
        return nullptr;

    std::unique_ptr<FontCandidate> candidate;
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        // FC_INDEX picks the face inside a collection file; when it is absent, index stays 0.
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        FcChar8* fallback = nullptr;
        std::string fallbackName;
        if (FcPatternGetString(match, FC_POSTSCRIPT_NAME, 0, &fallback) == FcResultMatch)
            fallbackName = reinterpret_cast<const char*>(fallback);
        FT_Face face = nullptr;
        // If FreeType cannot open the file, candidate stays null and run skips that variant.
        if (FT_New_Face(library_, reinterpret_cast<const char*>(file), index, &face) == 0)
            candidate = std::make_unique<FreeTypeCandidate>(library_, face, familiesOf(match), fallbackName);
    }
    FcPatternDestroy(match);
    return candidate;
}

}  // namespace stagora
