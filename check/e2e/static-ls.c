/* A statically linked program for the simulator's checks: the preload
 * cannot reach it.  Prints the names in each directory given, sorted, one
 * a line. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int by_name(const void* a, const void* b)
{
    return strcmp(*(char* const*)a, *(char* const*)b);
}

int main(int argc, char** argv)
{
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        DIR* d = opendir(argv[i]);
        if (!d) {
            perror(argv[i]);
            status = 1;
            continue;
        }
        char* names[4096];
        size_t n = 0;
        struct dirent* e;
        while ((e = readdir(d)) != NULL && n < sizeof names / sizeof names[0])
            if (e->d_name[0] != '.')
                names[n++] = strdup(e->d_name);
        closedir(d);
        qsort(names, n, sizeof names[0], by_name);
        for (size_t k = 0; k < n; ++k) {
            puts(names[k]);
            free(names[k]);
        }
    }
    return status;
}
