#pragma once

#include "ProgramOutput.h"
#include "VideoRenderJob.h"

namespace stagora {

// Runs a validated render job to its end and returns the exit code.
int runRender(const VideoRenderJob& job);

}  // namespace stagora
