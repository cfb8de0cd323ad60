#pragma once

#include <string>

namespace stagora {

// Opens an address with the desktop's default handler for it: a web page in the browser, a
// folder in the file manager.
//
// The application is a child subreaper, so a handler it starts (the desktop's launch leaves it
// behind as an orphan) comes back to it, and so does everything the handler's tree leaves when
// it ends. The handler is therefore started in a session of its own, which marks its whole tree
// as started by a descendant of ours, and handed to the program's AdoptedChildReaper, which reaps
// it and its tree as they end. A handler that the desktop starts over the session bus is not ours
// at all.
namespace DesktopLauncher {

// True when a handler was started for `uri`.
bool openURI(const std::string& uri);

}  // namespace DesktopLauncher

}  // namespace stagora
