/* Development stand-in for an interpreter inside the bundle: replaces itself
 * with the machine's interpreter, named at compile time, keeping the process
 * id, the arguments and the environment exactly as they were given. A shell
 * script would add variables of its own (PWD) to what the child receives. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifndef INTERPRETER
#error "INTERPRETER must name the interpreter to run"
#endif

int main(int argc, char **argv) {
    (void)argc;
    /* The interpreter finds its own installation from its first argument. */
    argv[0] = (char *)INTERPRETER;
    execv(INTERPRETER, argv);
    fprintf(stderr, "cannot run %s: %s\n", INTERPRETER, strerror(errno));
    return 127;
}
