#include "RenderCommand.h"

namespace stagora {

int runRender(const VideoRenderJob&) {
    ProgramOutput::fail("rendering is not available in this build", 1);
}

}  // namespace stagora
