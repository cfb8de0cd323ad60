#pragma once

#include "Support/AppLanguage.h"

// Sets the interface language for one scope and restores the previous one after it.
struct LanguageScope {
    stagora::AppLanguage saved = stagora::AppLanguage::current();
    explicit LanguageScope(stagora::AppLanguage language) { stagora::AppLanguage::setCurrent(language); }
    ~LanguageScope() { stagora::AppLanguage::setCurrent(saved); }
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;
};
