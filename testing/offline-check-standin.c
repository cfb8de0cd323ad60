/* Test stand-in for the lyrics worker's interpreter during the offline check. Laid out as
 * <module>/python/bin/python3, it writes what it was given (arguments, environment as
 * /proc/self/environ shows it, working
 * folder, open descriptors) to <its own path>.record, then does what <its own path>.behaviour
 * says: "exit N" ends with status N, "sleep N" waits N seconds and ends with 0. Without a
 * behaviour file it ends with 0. When <its own path>.quiet exists (a module that ships the
 * stand-in must keep its tree exactly as listed), the record goes to $HOME/offline-check.record
 * instead. */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 120;
    self[length] = '\0';

    /* Descriptors first, before this program opens any of its own. */
    int descriptors[256];
    int count = 0;
    DIR *listing = opendir("/proc/self/fd");
    if (!listing) return 121;
    struct dirent *item;
    while ((item = readdir(listing)) != NULL && count < 256) {
        if (item->d_name[0] == '.') continue;
        int fd = atoi(item->d_name);
        if (fd != dirfd(listing)) descriptors[count++] = fd;
    }
    closedir(listing);

    char path[PATH_MAX + 32];
    snprintf(path, sizeof path, "%s.quiet", self);
    const char *home = getenv("HOME");
    if (access(path, F_OK) == 0 && home) {
        snprintf(path, sizeof path, "%s/offline-check.record", home);
    } else {
        snprintf(path, sizeof path, "%s.record", self);
    }
    FILE *record = fopen(path, "w");
    if (!record) return 122;
    for (int i = 0; i < argc; ++i) fprintf(record, "argv\t%s\n", argv[i]);
    /* The environment exactly as the kernel recorded it at exec. */
    int environment = open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
    if (environment < 0) return 126;
    static char block[1 << 16];
    size_t filled = 0;
    ssize_t n;
    while (filled < sizeof block && (n = read(environment, block + filled, sizeof block - filled)) > 0) filled += (size_t)n;
    close(environment);
    for (size_t start = 0; start < filled;) {
        size_t end = start;
        while (end < filled && block[end] != '\0') ++end;
        fprintf(record, "env\t%.*s\n", (int)(end - start), block + start);
        start = end + 1;
    }
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder)) fprintf(record, "cwd\t%s\n", folder);
    for (int i = 0; i < count; ++i) fprintf(record, "fd\t%d\n", descriptors[i]);
    if (fclose(record) != 0) return 123;

    snprintf(path, sizeof path, "%s.behaviour", self);
    FILE *behaviour = fopen(path, "r");
    if (!behaviour) return 0;
    char verb[16] = {0};
    int number = 0;
    int read = fscanf(behaviour, "%15s %d", verb, &number);
    fclose(behaviour);
    if (read != 2) return 124;
    if (strcmp(verb, "exit") == 0) return number;
    if (strcmp(verb, "sleep") == 0) {
        sleep((unsigned)number);
        return 0;
    }
    return 125;
}
