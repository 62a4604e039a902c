/* Captures the system-log lines of the process it is loaded into.
 *
 * Linked into a test executable, or preloaded into a client such as
 * pamtester, it takes the place of the C library's system-log functions
 * (the fortified variants included, which Debian's libpam calls) and appends
 * every line to the file named by VORLIX_LOG_FILE, one record per line:
 *
 *   level <TAB> facility <TAB> ident <TAB> pid <TAB> message
 *
 * with backslash, tab and newline in the message written as \\, \t and \n.
 * Without VORLIX_LOG_FILE the lines are dropped. The ident follows the C
 * library's rules: the program's short name until openlog names another. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#define VISIBLE __attribute__((visibility("default")))

static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static const char *log_ident;
static int log_facility = LOG_USER;

/* Called by the harness so that a test executable always loads the capture. */
VISIBLE int vorlix_logcapture_present(void)
{
    return 1;
}

static void append_escaped(char *out, size_t *used, size_t size, const char *text)
{
    for (; *text && *used + 3 < size; ++text) {
        char c = *text;
        if (c == '\\' || c == '\n' || c == '\t') {
            out[(*used)++] = '\\';
            out[(*used)++] = c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
        } else {
            out[(*used)++] = c;
        }
    }
}

__attribute__((format(printf, 2, 0))) static void capture(int priority, const char *format, va_list args)
{
    const char *path = getenv("VORLIX_LOG_FILE");
    if (!path || !*path)
        return;

    int saved_errno = errno; /* %m refers to the caller's errno */
    char message[8192];
    errno = saved_errno;
    vsnprintf(message, sizeof message, format, args);

    char ident[256];
    int facility;
    pthread_mutex_lock(&state_lock);
    snprintf(ident, sizeof ident, "%s", log_ident ? log_ident : program_invocation_short_name);
    facility = log_facility;
    pthread_mutex_unlock(&state_lock);
    if (priority & LOG_FACMASK)
        facility = priority & LOG_FACMASK;

    char record[2 * sizeof message + 512];
    int head = snprintf(record, sizeof record, "%d\t%d\t%s\t%d\t", priority & LOG_PRIMASK, facility >> 3, ident,
                        (int)getpid());
    size_t used = head > 0 ? (size_t)head : 0;
    append_escaped(record, &used, sizeof record, message);
    record[used++] = '\n';

    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t written = write(fd, record, used);
        (void)written;
        close(fd);
    }
    errno = saved_errno;
}

VISIBLE void openlog(const char *ident, int option, int facility)
{
    (void)option;
    pthread_mutex_lock(&state_lock);
    if (ident)
        log_ident = ident;
    if (facility && !(facility & ~LOG_FACMASK))
        log_facility = facility;
    pthread_mutex_unlock(&state_lock);
}

VISIBLE void closelog(void)
{
    pthread_mutex_lock(&state_lock);
    log_ident = NULL;
    log_facility = LOG_USER;
    pthread_mutex_unlock(&state_lock);
}

VISIBLE void vsyslog(int priority, const char *format, va_list args)
{
    capture(priority, format, args);
}

VISIBLE void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    capture(priority, format, args);
    va_end(args);
}

VISIBLE void __vsyslog_chk(int priority, int flag, const char *format, va_list args)
{
    (void)flag;
    capture(priority, format, args);
}

VISIBLE void __syslog_chk(int priority, int flag, const char *format, ...)
{
    (void)flag;
    va_list args;
    va_start(args, format);
    capture(priority, format, args);
    va_end(args);
}
