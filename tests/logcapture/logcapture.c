// SPDX-License-Identifier: LGPL-2.1-or-later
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
 * library's rules: the program's short name until openlog names another.
 *
 * It also receives the lines that the test copy of the module writes to
 * the log socket itself (RFC 3164 datagrams "<PRI>Mmm dd hh:mm:ss
 * ident[pid]: text"): it listens on the abstract socket name
 * VORLIX_TEST_LOG_SOCKET followed by the process id, and records each line
 * with the level, facility, ident and pid the datagram carries. A thread
 * takes datagrams off the socket as they come (its queue holds only a few)
 * and keeps them in memory; they are written to the file, in the order
 * they were sent, before any later line of the process and whenever the
 * harness asks (vorlix_logcapture_flush), so a test reads every line that
 * was sent before it looks. A forked child listens under its own id, with
 * no thread: it writes what it received at its next line or at exit.
 *
 * With VORLIX_LOG_SYSTEM set (to anything), the syslog lines go to the C
 * library's own syslog instead, unrecorded, as in a host without the
 * capture: for a test of what that syslog does, its lock for instance,
 * which a child forked while another thread is inside it inherits held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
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

static void append_record(const char *path, int level, int facility, const char *ident, int pid,
                          const char *message)
{
    char record[2 * 8192 + 512];
    int head = snprintf(record, sizeof record, "%d\t%d\t%s\t%d\t", level, facility, ident, pid);
    size_t used = head > 0 ? (size_t)head : 0;
    append_escaped(record, &used, sizeof record, message);
    record[used++] = '\n';

    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t written = write(fd, record, used);
        (void)written;
        close(fd);
    }
}

/* The lines sent to the log socket: received by the thread, kept until
 * they are written. */
#define MAX_DATAGRAM 8192
#define MAX_KEPT 4096
struct datagram {
    size_t length;
    char text[MAX_DATAGRAM];
};
static pthread_mutex_t socket_lock = PTHREAD_MUTEX_INITIALIZER;
static int socket_fd = -1;
static struct datagram *kept[MAX_KEPT];
static size_t kept_count;

/* Takes every datagram waiting on the socket into kept. Under socket_lock. */
static void receive_pending(void)
{
    while (socket_fd >= 0 && kept_count < MAX_KEPT) {
        struct datagram *each = malloc(sizeof *each);
        if (!each)
            return;
        ssize_t got = recv(socket_fd, each->text, sizeof each->text - 1, MSG_DONTWAIT);
        if (got < 0) {
            free(each);
            return;
        }
        each->length = (size_t)got;
        each->text[got] = 0;
        kept[kept_count++] = each;
    }
}

/* Records one "<PRI>Mmm dd hh:mm:ss ident[pid]: text" line; a line of
 * another shape is recorded whole, at level -1, so that a test sees it. */
static void record_datagram(const char *path, const char *line)
{
    int pri = -1, pid = -1;
    char ident[256] = "";
    const char *text = line;
    int head = 0, stamp_end = 0, ident_end = 0;
    /* "<PRI>", then the stamp "Mmm dd hh:mm:ss" and a blank. */
    if (sscanf(line, "<%d>%n", &pri, &head) == 1 && head > 0 && strlen(line + head) > 16 &&
        line[head + 3] == ' ' && line[head + 6] == ' ' && line[head + 9] == ':' && line[head + 12] == ':' &&
        line[head + 15] == ' ') {
        stamp_end = head + 16;
        if (sscanf(line + stamp_end, "%255[^[][%d]:%n", ident, &pid, &ident_end) == 2 && ident_end > 0 &&
            line[stamp_end + ident_end] == ' ') {
            text = line + stamp_end + ident_end + 1;
            append_record(path, pri & LOG_PRIMASK, pri >> 3, ident, pid, text);
            return;
        }
    }
    append_record(path, -1, -1, "?", (int)getpid(), line);
}

/* Writes the received lines to the file, oldest first. Under socket_lock. */
static void write_received(const char *path)
{
    receive_pending();
    for (size_t i = 0; i < kept_count; ++i) {
        if (path && *path)
            record_datagram(path, kept[i]->text);
        free(kept[i]);
    }
    kept_count = 0;
}

/* The receiving thread, and the pipe that tells it to stop at exit. */
static pthread_t receiver;
static int receiving;
static int stop_pipe[2] = {-1, -1};

static void *receive_loop(void *unused)
{
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&socket_lock);
        int fd = socket_fd;
        pthread_mutex_unlock(&socket_lock);
        struct pollfd ready[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno != EINTR)
                return NULL;
            continue;
        }
        if (ready[1].revents)
            return NULL;
        pthread_mutex_lock(&socket_lock);
        receive_pending();
        pthread_mutex_unlock(&socket_lock);
    }
}

/* Listens on this process's name. Under socket_lock (or before threads). */
static void listen_on_own_name(void)
{
    if (socket_fd >= 0)
        close(socket_fd);
    socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_fd < 0)
        return;
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s%d", VORLIX_TEST_LOG_SOCKET,
                          (int)getpid());
    socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)length);
    if (bind(socket_fd, (struct sockaddr *)&address, size) != 0) {
        close(socket_fd);
        socket_fd = -1;
    }
}

static void before_fork(void)
{
    pthread_mutex_lock(&socket_lock);
}

static void after_fork_in_parent(void)
{
    pthread_mutex_unlock(&socket_lock);
}

/* What the parent had received is the parent's to write; the child has
 * no receiving thread. */
static void after_fork_in_child(void)
{
    for (size_t i = 0; i < kept_count; ++i)
        free(kept[i]);
    kept_count = 0;
    receiving = 0;
    listen_on_own_name();
    pthread_mutex_unlock(&socket_lock);
}

__attribute__((constructor)) static void start_listening(void)
{
    listen_on_own_name();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    if (socket_fd >= 0 && pipe2(stop_pipe, O_CLOEXEC) == 0)
        receiving = pthread_create(&receiver, NULL, receive_loop, NULL) == 0;
}

__attribute__((destructor)) static void write_at_exit(void)
{
    if (receiving) {
        char stop = 0;
        ssize_t written = write(stop_pipe[1], &stop, 1);
        if (written == 1)
            pthread_join(receiver, NULL);
        receiving = 0;
    }
    pthread_mutex_lock(&socket_lock);
    write_received(getenv("VORLIX_LOG_FILE"));
    pthread_mutex_unlock(&socket_lock);
}

/* Called by the harness before it reads the file. */
VISIBLE void vorlix_logcapture_flush(void)
{
    pthread_mutex_lock(&socket_lock);
    write_received(getenv("VORLIX_LOG_FILE"));
    pthread_mutex_unlock(&socket_lock);
}

/* The C library's vsyslog, which this capture takes the place of; null
 * until first needed. */
typedef void system_vsyslog_fn(int priority, const char *format, va_list args);
static system_vsyslog_fn *system_vsyslog;

__attribute__((format(printf, 2, 0))) static void pass_to_system(int priority, const char *format, va_list args)
{
    system_vsyslog_fn *next = __atomic_load_n(&system_vsyslog, __ATOMIC_ACQUIRE);
    if (!next) {
        next = (system_vsyslog_fn *)dlsym(RTLD_NEXT, "vsyslog");
        __atomic_store_n(&system_vsyslog, next, __ATOMIC_RELEASE);
    }
    if (next)
        next(priority, format, args);
}

__attribute__((format(printf, 2, 0))) static void capture(int priority, const char *format, va_list args)
{
    if (getenv("VORLIX_LOG_SYSTEM")) {
        pass_to_system(priority, format, args);
        return;
    }
    int saved_errno = errno; /* %m refers to the caller's errno */
    const char *path = getenv("VORLIX_LOG_FILE");
    pthread_mutex_lock(&socket_lock);
    write_received(path);
    if (!path || !*path) {
        pthread_mutex_unlock(&socket_lock);
        errno = saved_errno;
        return;
    }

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

    append_record(path, priority & LOG_PRIMASK, facility >> 3, ident, (int)getpid(), message);
    pthread_mutex_unlock(&socket_lock);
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
