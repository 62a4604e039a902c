// SPDX-License-Identifier: LGPL-2.1-or-later
// What the module takes from a user's locale settings file, and why.
//
// The file is text the user controls, read by a process that is often
// root's. A line is applied only when its key is a locale setting (LANG,
// LANGUAGE or one of the locale categories) and its value a plain locale
// name, so that nothing in it can point glibc at a folder or catalogue of
// the user's. parse_user_locale() makes these decisions; the module applies
// the lines it marks applied, and an administrator's check can report the
// same decisions line by line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <security/pam_modules.h>

namespace vorlix {

// Only the start of the file is read: what lies beyond is as if the file
// ended there, so a huge or sparse file costs no more than this.
inline constexpr std::size_t user_locale_read_limit = 64 * 1024;
// Lines are taken in pieces of at most this many characters, each handled
// as a line of its own.
inline constexpr std::size_t user_locale_piece_length = 255;

// A locale name the module may join to a folder: ASCII letters and digits
// and "_", ".", "@", "-", not starting with "." ("zh_CN.UTF-8",
// "de_DE@euro"). glibc joins such names to its locale and catalogue
// folders, and a "/" or a leading "." could leave them.
bool is_plain_locale_name(std::string_view name);

enum class locale_decision {
    applied,            // taken for the language of the module's texts
    not_a_setting,      // no "=", or "=" first: skipped
    not_a_locale_key,   // a key other than LANG, LANGUAGE and the locale categories: skipped
    not_a_locale_name,  // a locale key whose value is no plain locale name: skipped with a warning
};

struct locale_line {
    std::size_t line;  // the file's line (from 1) on which the piece starts
    std::string key;   // empty when the piece is no setting
    std::string value; // the piece itself when it is no setting
    locale_decision decision;
};

// The decision for every piece of text, in file order. text is what the
// module reads of the file: at most user_locale_read_limit bytes. A piece
// ends at its first newline (removed) or NUL, or after 255 characters.
//
// A value must be a plain locale name (is_plain_locale_name); LANGUAGE
// holds one or more of them separated by ":" ("zh_CN:en_US"). An empty
// value is applied: it stands for the setting's empty text.
std::vector<locale_line> parse_user_locale(std::string_view text);

// What a decision means, for reports: "applied", "not a setting", "not a
// locale key", "not a locale name".
const char *describe(locale_decision decision);

// Reads the text that parse_user_locale() judges from an open file: at
// most user_locale_read_limit bytes from its start. False on a read error.
bool read_user_locale_text(int fd, std::string &text);

// How reading a user's locale file went.
enum class user_locale_read {
    read,           // text holds what parse_user_locale() judges
    no_user,        // the user is not in the user database (errno says why)
    path_too_long,  // the home folder, "/" and relpath exceed PATH_MAX
    cannot_open,    // the open failed (errno): missing, a folder in the way, no right
    not_a_file,     // not a regular file
    not_users_own,  // neither the user's own nor readable by everyone
    read_failed,    // reading failed (errno)
};

// Finds the user's file, home folder + "/" + relpath (path, once known), and
// reads its text as the module does: opened with the user's own rights when
// the caller is root, taken only when it is a regular file the user owns or
// everyone may read, and only its first user_locale_read_limit bytes. The
// module applies the decisions on it; an administrator's check reports them.
user_locale_read read_user_locale(const char *username, const char *relpath, std::string &path, std::string &text);

// A setting of the user's file that the module applies.
struct locale_setting {
    std::string key;
    std::string value;
};

// The settings of the user's file that the module applies, in file order,
// with the log lines of reading and judging them. No failure of this step
// ends an authentication: it only logs.
std::vector<locale_setting> read_locale_settings(pam_handle_t *pamh, const char *username, const char *relpath);

}  // namespace vorlix
