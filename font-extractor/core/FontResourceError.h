#pragma once

#include <exception>
#include <string>

namespace stagora {

// Every way a face can fail to become a stand-alone font file. The text of each case
// is what the extractor prints, so it is fixed here once.
class FontResourceError final : public std::exception {
public:
    enum class Case { unavailable, restricted, malformed, tooLarge };

    explicit FontResourceError(Case value) : case_(value) {}

    Case value() const { return case_; }
    std::string message() const;
    const char* what() const noexcept override;

    bool operator==(const FontResourceError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace stagora
