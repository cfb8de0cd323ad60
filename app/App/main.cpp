#include "App/StagoraApplication.h"
#include "Platform/AdoptedChildReaper.h"
#include "Platform/ChildProcess.h"

int main(int argc, char* argv[]) {
    // Orphaned grandchildren of the runtime come back to us, so that a stop can confirm them gone.
    stagora::markAsChildSubreaper();
    // Everything else that comes back to us (the browser and file manager the window starts, what
    // their trees leave, orphans of the runtime while it runs) is reaped as it ends. The reaper's
    // thread is joined when main returns.
    auto reaper = std::make_shared<stagora::AdoptedChildReaper>();
    stagora::AdoptedChildReaper::install(reaper);
    auto application = stagora::StagoraApplication::create([] { return stagora::AppStore::live(); });
    return application->run(argc, argv);
}
