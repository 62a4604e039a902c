// SPDX-License-Identifier: LGPL-2.1-or-later
// Hands a typed secret to the daemon through a pipe: a 4-byte big-endian
// length and the secret's bytes, written before the call is sent; the read
// end travels as a descriptor in SetTokenByFD. The secret is never part of a
// bus message, and it is never copied.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <vorlix/bus.h>

#include "bus/session/object.hpp"
#include "common/unique_fd.hpp"
#include "core/log.hpp"

namespace vorlix {
namespace {

constexpr std::size_t frame_header = 4;

// A pipe whose write end never blocks: the whole frame must fit in its
// buffer, since nothing reads it before the daemon has the descriptor.
bool open_token_pipe(unique_fd &read_end, unique_fd &write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    // A new pipe's end has none of the flags that F_SETFL sets.
    return fcntl(write_end.get(), F_SETFL, O_NONBLOCK) == 0;
}

// Enlarges the pipe for a frame larger than its buffer. Returns whether the
// frame fits now; the system's limit on pipe sizes may refuse it. Every
// pipe holds at least a page, and the secret's bytes join the header's in
// that page while they fit: a frame of up to PIPE_BUF bytes needs no room
// made.
bool make_room(int write_fd, std::size_t frame)
{
    if (frame <= PIPE_BUF)
        return true;
    int capacity = fcntl(write_fd, F_GETPIPE_SZ);
    if (capacity >= 0 && frame <= static_cast<std::size_t>(capacity))
        return true;
    if (frame > INT32_MAX)
        return false;
    int enlarged = fcntl(write_fd, F_SETPIPE_SZ, static_cast<int>(frame));
    return enlarged >= 0 && frame <= static_cast<std::size_t>(enlarged);
}

// Writes all of data or nothing useful; sets errno when short.
bool write_whole(int fd, const void *data, std::size_t size)
{
    ssize_t written = write(fd, data, size);
    if (written == static_cast<ssize_t>(size))
        return true;
    if (written >= 0)
        errno = EMSGSIZE;
    return false;
}

// What a pending call owns: the reply handler closes the pipe; should the
// connection go away first, the slot's destruction does.
struct pending_token {
    fd_call_data *data;
};

int token_reply(sd_bus_message *reply, void *userdata, sd_bus_error *error)
{
    auto *pending = static_cast<pending_token *>(userdata);
    call_setTokenByFD_cb(reply, pending->data, error);
    pending->data = nullptr;
    return 0;
}

void token_slot_gone(void *userdata)
{
    auto *pending = static_cast<pending_token *>(userdata);
    if (pending->data)
        call_setTokenByFD_cb(nullptr, pending->data, nullptr);
    delete pending;
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

extern "C" int dbus_method_setTokenByFD(auth_ctx *ctx, const char *path, int auth_type, const char *token)
{
    if (!ctx || !ctx->pamh || !ctx->bus || !path || !token) {
        if (ctx && ctx->pamh)
            pam_syslog(ctx->pamh, LOG_ERR, "SetTokenByFD: invalid parameters");
        return 0;
    }
    pam_handle_t *pamh = ctx->pamh;

    unique_fd read_end, write_end;
    if (!open_token_pipe(read_end, write_end)) {
        pam_syslog(pamh, LOG_ERR, "Failed to create pipe: %s", std::strerror(errno));
        return 0;
    }
    const std::size_t length = std::strlen(token);
    const bool fits = length <= UINT32_MAX && make_room(write_end.get(), frame_header + length);
    const uint32_t header = htonl(static_cast<uint32_t>(length));
    if (!fits || !write_whole(write_end.get(), &header, sizeof header)) {
        pam_syslog(pamh, LOG_ERR, "Failed to write password length for auth_type %d: %s", auth_type,
                   std::strerror(fits ? errno : EMSGSIZE));
        return 0;
    }
    if (!write_whole(write_end.get(), token, length)) {
        pam_syslog(pamh, LOG_ERR, "Failed to write password data for auth_type %d: %s", auth_type,
                   std::strerror(errno));
        return 0;
    }

    request set_token(ctx->bus, session_object(path), "SetTokenByFD");
    if (!set_token.created()) {
        pam_syslog(pamh, LOG_ERR, "Failed to create method call: %s", std::strerror(-set_token.status()));
        return 0;
    }
    if (const int status = set_token.append("ih", auth_type, read_end.get()).status(); status < 0) {
        pam_syslog(pamh, LOG_ERR, "Failed to append arguments: %s (ret=%d)", std::strerror(-status), status);
        return 0;
    }
    auto *data = static_cast<fd_call_data *>(std::malloc(sizeof(fd_call_data)));
    auto *pending = data ? new (std::nothrow) pending_token{data} : nullptr;
    if (!pending) {
        std::free(data);
        pam_syslog(pamh, LOG_ERR, "Failed to allocate callback data");
        return 0;
    }

    // The daemon answers once it has checked the token, which may take long.
    if (set_token.send_or_log(pamh, token_reply, pending, no_time_out, token_slot_gone) < 0) {
        std::free(data);
        delete pending;
        return 0;
    }
    // From here on the pipe belongs to the pending call.
    *data = {read_end.release(), write_end.release()};
    return 1;
}

extern "C" int call_setTokenByFD_cb(sd_bus_message *, void *userdata, sd_bus_error *)
{
    auto *data = static_cast<fd_call_data *>(userdata);
    if (data) {
        if (data->read_fd >= 0)
            close(data->read_fd);
        if (data->write_fd >= 0)
            close(data->write_fd);
        std::free(data);
    }
    return 0;
}
