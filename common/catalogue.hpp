// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's message catalogues, read by the module itself.
//
// gettext takes the language list (LANGUAGE) only from the process's
// environment, and the module must not change that environment: a user's
// own LANGUAGE could not reach it. So the module reads the catalogues of
// its own domain itself, the compiled form msgfmt writes, and chooses them
// in the order gettext would (see pam/language.hpp).
#pragma once

#include <locale.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix {

// Only the start of a catalogue is read; the module's own hold a few KiB.
inline constexpr std::size_t catalogue_size_limit = 1 << 20;

class catalogue {
public:
    // The translations of a compiled catalogue (file: its bytes), converted
    // from the catalogue's charset into codeset, what codeset lacks
    // transliterated as the thread's current locale does it; nothing when
    // the bytes are no catalogue or the texts cannot be had in codeset (or
    // would need converting, without may_convert). An entry whose
    // translation is empty or cannot be converted is left out.
    static std::optional<catalogue> parse(std::string_view file, const std::string &codeset, bool may_convert = true);

    // The translation of msgid, or nullptr.
    const char *translation(std::string_view msgid) const;

private:
    std::map<std::string, std::string, std::less<>> texts_;
};

// The locale whose characters a catalogue's texts are shown in: its name
// tells the catalogues kept apart, its codeset and transliteration decide
// the conversion.
struct characters_locale {
    locale_t object;  // null: none to convert with, only texts already in codeset
    std::string name;
    std::string codeset;
};

// The catalogue of the file at path, its texts for the characters'
// locale; nullptr when there is none. A catalogue read once is kept for the life of the process
// (the module is never unloaded) and never changes, so its texts may be
// kept by a caller; a catalogue changed on disk is seen by the processes
// that start afterwards, as with gettext's own.
const catalogue *find_catalogue(const std::string &path, const characters_locale &characters);

// A codeset's name as gettext compares and joins it: its ASCII letters in
// lower case and its digits, "iso" before a name of digits only
// ("UTF-8" gives "utf8", "8859-1" gives "iso88591").
std::string normalized_codeset(std::string_view codeset);

// A list that only grows: an entry is published whole, then never changed
// or released. Readers take no lock, so a thread cancelled or a child
// forked at any moment finds it consistent, and an entry's address stays
// valid for the life of the process. Kept in a variable of static storage,
// it has no destructor to run at exit while other threads still read it.
template <class Entry>
class published_list {
public:
    template <class Match>
    const Entry *find(Match &&match) const
    {
        return find_from(head_.load(std::memory_order_acquire), match);
    }

    // Publishes entry, unless an entry that matches is there already (that
    // one is given back) or the list holds most entries (nullptr).
    template <class Match>
    const Entry *publish(Entry entry, Match &&match, std::size_t most)
    {
        auto made = std::make_unique<node>(std::move(entry));
        node *head = head_.load(std::memory_order_acquire);
        for (;;) {
            if (const Entry *there = find_from(head, match))
                return there;
            if (head && head->count >= most)
                return nullptr;
            made->next = head;
            made->count = head ? head->count + 1 : 1;
            if (head_.compare_exchange_weak(head, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
                return &made.release()->entry;
        }
    }

private:
    struct node {
        explicit node(Entry value) : entry(std::move(value)) {}
        Entry entry;
        node *next = nullptr;
        std::size_t count = 0;
    };

    template <class Match>
    static const Entry *find_from(const node *at, Match &match)
    {
        for (; at; at = at->next)
            if (match(at->entry))
                return &at->entry;
        return nullptr;
    }

    std::atomic<node *> head_{nullptr};
};

}  // namespace vorlix
