#pragma once

#include <memory>

#include "FontSource.h"

typedef struct _FcConfig FcConfig;
typedef struct FT_LibraryRec_* FT_Library;

namespace stagora {

// The installed fonts as fontconfig knows them, each face read with FreeType.
class FontconfigFontSource final : public FontSource {
public:
    FontconfigFontSource();
    ~FontconfigFontSource() override;
    FontconfigFontSource(const FontconfigFontSource&) = delete;
    FontconfigFontSource& operator=(const FontconfigFontSource&) = delete;

    std::vector<std::string> availableFamilies() override;
    std::unique_ptr<FontCandidate> font(const std::string& family, bool bold, bool italic) override;

private:
    FcConfig* config_ = nullptr;
    FT_Library library_ = nullptr;
};

}  // namespace stagora
