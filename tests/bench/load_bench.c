// SPDX-License-Identifier: LGPL-2.1-or-later
/* What loading a module costs a process, printed rather than asserted: a
 * process that dlopens the module with RTLD_NOW (as libpam does) and exits,
 * against one that exits at once.
 *
 *     load_bench [runs] [rounds] MODULE...
 *
 * Each round starts, for the empty process and each module in turn, runs
 * processes one after the other and takes their mean wall time; the rounds
 * interleave the kinds, so that a change of load on the machine touches
 * them alike, and the best round of each kind counts (the least
 * disturbed). */
#include <dlfcn.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

/* The mean time of one process that loads module ("" loads nothing). */
static double mean_run_ms(const char *self, const char *module, int runs)
{
    char *argv[] = {(char *)self, "--load", (char *)module, NULL};
    const double start = now_ms();
    for (int i = 0; i < runs; ++i) {
        pid_t child;
        int status = 0;
        if (posix_spawn(&child, self, NULL, NULL, argv, environ) != 0 || waitpid(child, &status, 0) != child ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "loading %s failed\n", *module ? module : "nothing");
            exit(1);
        }
    }
    return (now_ms() - start) / runs;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--load") == 0) {
        if (!*argv[2])
            return 0;
        void *module = dlopen(argv[2], RTLD_NOW);
        if (!module)
            fprintf(stderr, "%s\n", dlerror());
        return module ? 0 : 1;
    }
    if (argc < 4) {
        fprintf(stderr, "usage: %s runs rounds MODULE...\n", argv[0]);
        return 2;
    }
    const int runs = atoi(argv[1]), rounds = atoi(argv[2]);
    if (runs < 1 || rounds < 1)
        return 2;
    const char *self = "/proc/self/exe";
    char path[4096];
    ssize_t length = readlink(self, path, sizeof path - 1);
    if (length > 0) {
        path[length] = 0;
        self = path;
    }
    enum { max_kinds = 16 };
    const int kinds = argc - 2; /* the empty process, then each module */
    double best[max_kinds] = {0};
    if (kinds > max_kinds) {
        fprintf(stderr, "at most %d modules\n", max_kinds - 1);
        return 2;
    }
    for (int round = 0; round < rounds; ++round) {
        for (int kind = 0; kind < kinds; ++kind) {
            const double mean = mean_run_ms(self, kind == 0 ? "" : argv[kind + 2], runs);
            if (round == 0 || mean < best[kind])
                best[kind] = mean;
        }
    }
    printf("a process that loads nothing: %.3f ms (best of %d rounds of %d runs)\n", best[0], rounds, runs);
    for (int kind = 1; kind < kinds; ++kind)
        printf("%s: %.3f ms, the load %.3f ms\n", argv[kind + 2], best[kind], best[kind] - best[0]);
    return 0;
}
