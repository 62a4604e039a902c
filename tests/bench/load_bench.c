/* What loading a module costs a process, printed rather than asserted: a
 * process that dlopens the module with RTLD_NOW (as libpam does) and exits,
 * against one that exits at once.
 *
 *     load_bench [runs] [rounds] MODULE...
 *
 * Each round starts runs processes one after the other and takes their mean
 * wall time; the best round counts (the least disturbed by the rest of the
 * machine). */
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

static double best_ms(const char *self, const char *module, int runs, int rounds)
{
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        double mean = mean_run_ms(self, module, runs);
        if (round == 0 || mean < best)
            best = mean;
    }
    return best;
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
    const char *self = "/proc/self/exe";
    char path[4096];
    ssize_t length = readlink(self, path, sizeof path - 1);
    if (length > 0) {
        path[length] = 0;
        self = path;
    }
    const double baseline = best_ms(self, "", runs, rounds);
    printf("a process that loads nothing: %.3f ms (best of %d rounds of %d runs)\n", baseline, rounds, runs);
    for (int i = 3; i < argc; ++i) {
        const double loaded = best_ms(self, argv[i], runs, rounds);
        printf("%s: %.3f ms, the load %.3f ms\n", argv[i], loaded, loaded - baseline);
    }
    return 0;
}
