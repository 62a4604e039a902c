// SPDX-License-Identifier: LGPL-2.1-or-later
/* The load cost of a PAM module as a whole process: loads LIBRARY as
 * libpam does (RTLD_NOW) and exits; with no argument it loads nothing.
 *
 *     vorlix-bench-load [LIBRARY] */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc > 1 && !dlopen(argv[1], RTLD_NOW)) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    return 0;
}
