#include <sys/prctl.h>

#include "App/StagoraApplication.h"

int main(int argc, char* argv[]) {
    // Orphaned grandchildren of the runtime come back to us, so that a stop can confirm them gone.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto application = stagora::StagoraApplication::create([] { return stagora::AppStore::live(); });
    return application->run(argc, argv);
}
