/* A program linked against an unversioned build of the library loads the versioned one: each of
 * its unversioned references binds to the name's one version, and that is the library's node.
 * Usage: UnversionedProgram LIBRARY (the one the loader must have found, by LD_LIBRARY_PATH) */
#define _GNU_SOURCE
#include "UnversionedNames.h"

#include <dlfcn.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#define DECLARE(id, symbol) extern void id(void) __asm__(symbol);
VEYR_UNVERSIONED_FUNCTIONS(DECLARE)

/* Bound by the loader when the program starts: a copy relocation, the reference of a program
 * that reads it. */
extern bool logWriteToStdoutDefault;

typedef void (*Function)(void);
struct Reference {
    const char* symbol;
    Function bound;
};
#define ENTRY(id, symbol) {symbol, id},
static const struct Reference references[] = {VEYR_UNVERSIONED_FUNCTIONS(ENTRY)};

static bool sameFile(const char* a, const char* b)
{
    struct stat sa;
    struct stat sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    int problems = 0;
    Dl_info info;
    if (!dladdr((void*)(size_t)references[0].bound, &info) || !info.dli_fname || !sameFile(info.dli_fname, argv[1])) {
        fprintf(stderr, "%s bound outside %s\n", references[0].symbol, argv[1]);
        return 1;
    }
    void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    for (size_t i = 0; i < sizeof references / sizeof references[0]; ++i) {
        void* versioned = dlvsym(library, references[i].symbol, VEYR_SYMBOL_VERSION);
        if (!versioned) {
            printf("%s: not defined as %s@%s\n", references[i].symbol, references[i].symbol, VEYR_SYMBOL_VERSION);
            ++problems;
        } else if (versioned != (void*)(size_t)references[i].bound) {
            printf("%s: the unversioned reference bound elsewhere than %s\n", references[i].symbol, VEYR_SYMBOL_VERSION);
            ++problems;
        }
    }
    if (!dlvsym(library, "logWriteToStdoutDefault", VEYR_SYMBOL_VERSION)) {
        printf("logWriteToStdoutDefault: not defined as logWriteToStdoutDefault@%s\n", VEYR_SYMBOL_VERSION);
        ++problems;
    }
    printf("logWriteToStdoutDefault reads %d; %d problems\n", (int)logWriteToStdoutDefault, problems);
    dlclose(library);
    return problems == 0 ? 0 : 1;
}
