#include <cstdio>
#include <string>

// Entry of the presenter program; the commands are filled in as they land.
int main(int argc, char** argv) {
    (void)argv;
    const std::string text = argc < 2 ? "missing command" : "unknown command";
    std::fprintf(stderr, "StagoraKaraokePresenter: %s\n", text.c_str());
    return 2;
}
