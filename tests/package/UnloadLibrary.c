/* A host that loads the library as a plugin can unload it: after dlopen and dlclose no mapping of
 * its file is left in the process. A symbol the dynamic linker treats as unique to the process
 * (gcc's GNU unique binding) used to pin it for the rest of the process's life.
 * Usage: UnloadLibrary LIBRARY */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

/* The mappings of the file (by device and inode, whatever path the loader opened it by). */
static int mappingsOf(const struct stat* file)
{
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) {
        perror("/proc/self/maps");
        exit(2);
    }
    char line[4096];
    int count = 0;
    while (fgets(line, sizeof line, maps)) {
        unsigned int devMajor = 0;
        unsigned int devMinor = 0;
        unsigned long inode = 0;
        if (sscanf(line, "%*s %*s %*s %x:%x %lu", &devMajor, &devMinor, &inode) == 3 && inode == file->st_ino
            && devMajor == major(file->st_dev) && devMinor == minor(file->st_dev))
            ++count;
    }
    fclose(maps);
    return count;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    struct stat file;
    if (stat(argv[1], &file) != 0) {
        perror(argv[1]);
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    const int loaded = mappingsOf(&file);
    if (dlclose(handle) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    const int left = mappingsOf(&file);
    printf("%d mappings while loaded, %d after dlclose\n", loaded, left);
    /* None while loaded would mean the count cannot see the library at all. */
    return loaded > 0 && left == 0 ? 0 : 1;
}
