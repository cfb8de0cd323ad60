#pragma once

#include <string>

namespace stagora {

// Where the web content process extension that reports the frame of each page message lies:
// the folder KaraokeWebExtension next to the running program, in the build tree and in both
// places the bundle carries the program.
namespace KaraokePresenterFrameReporter {

inline constexpr const char* folderName = "KaraokeWebExtension";
inline constexpr const char* libraryName = "libstagora-karaoke-web-extension.so";

// Throws when the folder or the library in it is missing: without it the page could never
// report a frame, so the presenter refuses to start rather than wait forever.
std::string directory();

}  // namespace KaraokePresenterFrameReporter

}  // namespace stagora
