// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pam/language.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>

#include "common/catalogue.hpp"
#include "common/guard.hpp"
#include "common/handle.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "pam/data_dir.hpp"

namespace vorlix {
namespace {

using locale_ptr = handle<std::remove_pointer_t<locale_t>, freelocale>;

// The two locale names as setlocale(LC_ALL, "") would take them.
struct locale_names {
    std::string messages;
    std::string characters;
    bool operator==(const locale_names &) const = default;
};

// What decides a language: the names the settings give over the
// environment, the environment's own for when those are not on the
// machine, and the LANGUAGE list.
struct language_key {
    locale_names wanted;
    locale_names environment;
    std::string list;
    bool operator==(const language_key &) const = default;
};

// The settings over the environment, read as the environment would be.
class settings_view {
public:
    explicit settings_view(const std::vector<locale_setting> &settings) : settings_(settings) {}

    const char *value(const char *key) const
    {
        for (auto setting = settings_.rbegin(); setting != settings_.rend(); ++setting)
            if (setting->key == key)
                return setting->value.c_str();
        return std::getenv(key);
    }

    std::string locale_name(const char *category) const
    {
        for (const char *key : {"LC_ALL", category, "LANG"})
            if (const char *name = value(key); name && *name)
                return name;
        return "C";
    }

    locale_names names() const { return {locale_name("LC_MESSAGES"), locale_name("LC_CTYPE")}; }

    std::string list() const
    {
        const char *list = value("LANGUAGE");
        return list ? list : "";
    }

private:
    const std::vector<locale_setting> &settings_;
};

// The module's own locale object of the two categories it needs (not the
// twelve of setlocale), and what they tell: the messages' locale name as
// gettext takes it, and the characters' locale. It is current on the
// module's thread only while catalogues are converted for it.
struct locale_facts {
    locale_ptr object;
    std::string messages;
    characters_locale characters;
};

std::optional<locale_facts> read_locales(const locale_names &names)
{
    locale_ptr characters(newlocale(LC_CTYPE_MASK, names.characters.c_str(), nullptr));
    if (!characters)
        return std::nullopt;
    locale_ptr both(newlocale(LC_MESSAGES_MASK, names.messages.c_str(), characters.get()));
    if (!both)
        return std::nullopt;
    characters.release();  // newlocale made both out of it
    locale_t object = both.get();
    return locale_facts{std::move(both), nl_langinfo_l(_NL_LOCALE_NAME(LC_MESSAGES), object),
                        {object, nl_langinfo_l(_NL_LOCALE_NAME(LC_CTYPE), object), nl_langinfo_l(CODESET, object)}};
}

// What the names say without glibc's locale data: the messages' name as it
// is, and the characters' codeset when the name gives it and it is UTF-8,
// in which the catalogues are written: nothing that needs converting.
std::optional<locale_facts> read_names_only(const locale_names &names)
{
    const std::size_t dot = names.characters.find('.');
    if (dot == std::string::npos)
        return std::nullopt;
    const std::string_view codeset = std::string_view(names.characters).substr(dot + 1);
    if (normalized_codeset(codeset.substr(0, codeset.find('@'))) != "utf8")
        return std::nullopt;
    return locale_facts{locale_ptr(), names.messages, {nullptr, names.characters, "UTF-8"}};
}

long threads_of_this_process()
{
    unique_fd status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    char text[4096];
    std::size_t length = 0;
    for (ssize_t got = 0; status && length < sizeof text - 1; length += static_cast<std::size_t>(got))
        if ((got = read(status.get(), text + length, sizeof text - 1 - length)) <= 0)
            break;
    text[length] = '\0';
    const char *threads = std::strstr(text, "\nThreads:");
    return threads ? std::strtol(threads + 9, nullptr, 10) : 0;
}

// glibc does not make its locale lock ready for a child: in a child that a
// process with threads forked, a thread that did not come along (a host
// thread inside gettext at the fork) may hold it for ever, and newlocale,
// which takes it for writing, would wait for ever. glibc leaves
// __libc_single_threaded false in such a child, which has one thread.
bool locale_lock_may_be_orphaned()
{
    return !__libc_single_threaded && threads_of_this_process() == 1;
}

std::vector<std::string_view> names_of(const locale_facts &facts, const std::string &list)
{
    if (list.empty())
        return {facts.messages};
    std::vector<std::string_view> names;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t colon = std::min(list.find(':', start), list.size());
        names.push_back(std::string_view(list).substr(start, colon - start));
        start = colon + 1;
    }
    return names;
}

language catalogues_of(const locale_facts &facts, const std::string &list)
{
    language chosen;
    // As gettext: in the C locale LANGUAGE is not looked at either.
    if (facts.messages == "C" || facts.messages == "POSIX")
        return chosen;
    for (std::string_view name : names_of(facts, list)) {
        if (name == "C" || name == "POSIX")
            break;
        if (!is_plain_locale_name(name))
            continue;
        for (const std::string &folder : catalogue_folders(name)) {
            const std::string path = std::string(locale_dir()) + "/" + folder + "/LC_MESSAGES/" + text_domain + ".mo";
            if (const catalogue *found = find_catalogue(path, facts.characters))
                chosen.add(found);
        }
    }
    return chosen;
}

language choose(const language_key &key, bool with_locale_data)
{
    auto read = with_locale_data ? read_locales : read_names_only;
    std::optional<locale_facts> facts = read(key.wanted);
    if (!facts && key.environment != key.wanted)
        facts = read(key.environment);
    return facts ? catalogues_of(*facts, key.list) : language{};
}

// A locale name's parts, and the bits gettext gives them.
enum name_part { with_normalized = 1, with_codeset = 2, with_territory = 4, with_modifier = 8 };

struct name_parts {
    std::string language, territory, codeset, normalized, modifier;

    std::string folder(int combination) const
    {
        std::string out = language;
        if (combination & with_territory)
            out += "_" + territory;
        if (combination & with_codeset)
            out += "." + codeset;
        if (combination & with_normalized)
            out += "." + normalized;
        if (combination & with_modifier)
            out += "@" + modifier;
        return out;
    }
};

struct known_language {
    language_key key;
    language chosen;
};

// The keys come from what users write: the list is bounded, and a key
// beyond it is chosen anew at each attempt.
constexpr std::size_t most_languages = 32;
published_list<known_language> languages;

language attempt_language(auth_ctx *ctx, const call_info &call)
{
    return guarded(language{}, [&] {
        std::vector<locale_setting> settings;
        if (!call.options.user_locale.empty())
            settings = read_locale_settings(ctx->pamh, call.user.c_str(), call.options.user_locale.c_str());
        return language_of(settings);
    });
}

}  // namespace

std::vector<std::string> catalogue_folders(std::string_view name)
{
    const std::size_t language_end = name.find_first_of("_.@");
    if (language_end == 0 || language_end == std::string_view::npos)
        return {std::string(name)};  // no language to split off, or nothing else
    name_parts parts;
    parts.language = name.substr(0, language_end);
    std::string_view rest = name.substr(language_end);
    auto take = [&rest](char mark, const char *ends) {
        if (rest.empty() || rest.front() != mark)
            return std::string();
        const std::size_t end = std::min(rest.find_first_of(ends, 1), rest.size());
        std::string part(rest.substr(1, end - 1));
        rest = rest.substr(end);
        return part;
    };
    parts.territory = take('_', ".@");
    parts.codeset = take('.', "@");
    parts.modifier = take('@', "");
    parts.normalized = parts.codeset.empty() ? "" : normalized_codeset(parts.codeset);
    if (parts.normalized == parts.codeset)
        parts.normalized.clear();

    // Every combination of the parts there are, as gettext orders them;
    // the codeset as written and as normalized never stand together.
    const int present = (parts.territory.empty() ? 0 : with_territory) | (parts.codeset.empty() ? 0 : with_codeset) |
                        (parts.normalized.empty() ? 0 : with_normalized) | (parts.modifier.empty() ? 0 : with_modifier);
    std::vector<std::string> folders;
    for (int combination = present; combination >= 0; --combination)
        if ((combination & ~present) == 0 && !((combination & with_codeset) && (combination & with_normalized)))
            folders.push_back(parts.folder(combination));
    return folders;
}

language language_of(const std::vector<locale_setting> &settings)
{
    // Catalogue files are read here: the choice runs to its end.
    cancellation_scope whole(cancellation_scope::waits::not_cancellable);
    const settings_view wanted(settings);
    const language_key key{wanted.names(), settings_view({}).names(), wanted.list()};
    auto same = [&](const known_language &known) { return known.key == key; };
    if (const known_language *known = languages.find(same))
        return known->chosen;
    // Such a child makes do with the names, and keeps nothing for later.
    if (locale_lock_may_be_orphaned())
        return choose(key, false);
    language chosen = choose(key, true);
    languages.publish({key, chosen}, same, most_languages);
    return chosen;
}

call_language::call_language(auth_ctx *ctx, const call_info &call) : chosen_(attempt_language(ctx, call)) {}

}  // namespace vorlix
