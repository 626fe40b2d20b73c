/* A host that loads the library as a plugin can unload it and load it again, as often as it likes.
 * The library stays mapped after dlclose: the system's protobuf library, which never unloads,
 * keeps pointers to the protocol descriptors it registered, and a second load of an unmapped copy
 * aborted the process inside protobuf ("File already exists in database: VeyrRPC.proto").
 * Each round loads the library, finds and calls one of its C functions, and unloads it; the
 * mapping the second and third rounds get is the one the first made.
 * Usage: UnloadLibrary LIBRARY */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdbool.h>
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
    /* Each round's line is out before the next round can end the process. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    int firstMappings = 0;
    for (int round = 1; round <= 3; ++round) {
        void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            fprintf(stderr, "round %d: dlopen: %s\n", round, dlerror());
            return 1;
        }
        const int loaded = mappingsOf(&file);
        /* A call into the library: a key it does not know is refused by its configuration. */
        typedef int (*GetBool)(const char*, bool*);
        GetBool getBool = NULL;
        /* POSIX's way to a function's address from dlsym (ISO C has no conversion for it). */
        *(void**)&getBool = dlsym(handle, "veyr_Config_getValue_bool");
        if (!getBool) {
            fprintf(stderr, "round %d: dlsym: %s\n", round, dlerror());
            return 1;
        }
        bool value = false;
        if (getBool("no such key", &value) == 0) {
            fprintf(stderr, "round %d: an unknown key was read\n", round);
            return 1;
        }
        if (dlclose(handle) != 0) {
            fprintf(stderr, "round %d: dlclose: %s\n", round, dlerror());
            return 1;
        }
        const int left = mappingsOf(&file);
        printf("round %d: %d mappings while loaded, %d after dlclose\n", round, loaded, left);
        /* None while loaded would mean the count cannot see the library at all. */
        if (loaded == 0 || left != loaded || (round > 1 && loaded != firstMappings))
            return 1;
        if (round == 1)
            firstMappings = loaded;
    }
    return 0;
}
