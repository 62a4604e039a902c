// SPDX-License-Identifier: LGPL-2.1-or-later
#include "common/i18n.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlix {
namespace {

// Thread-local values without destructors: a pointer and pointers to
// catalogues that outlive every thread.
thread_local const language *scoped_language = nullptr;
thread_local language loaded_language;
thread_local bool has_loaded_language = false;

const language *thread_language()
{
    if (scoped_language)
        return scoped_language;
    return has_loaded_language ? &loaded_language : nullptr;
}

// More arguments than any of the module's texts takes is already wrong.
constexpr int max_position = 9;

// What one argument of a format is: its length modifier and conversion
// letter, "*" for a width or precision.
using argument_kind = std::string;

// The arguments of a format in their order, or nothing when it is not a
// format this module would give to printf.
class format_reader {
public:
    explicit format_reader(const char *format) : at_(format) {}

    std::optional<std::vector<argument_kind>> arguments()
    {
        while ((at_ = std::strchr(at_, '%'))) {
            ++at_;
            if (*at_ == '%') {
                ++at_;
                continue;
            }
            if (!conversion())
                return std::nullopt;
        }
        return in_order();
    }

private:
    // "%[n$][flags][width][.precision][length]letter", the '%' read.
    bool conversion()
    {
        const int position = read_position();
        while (*at_ && std::strchr("-+ #0'I", *at_))
            ++at_;
        if (!width_or_precision())
            return false;
        if (*at_ == '.') {
            ++at_;
            if (!width_or_precision())
                return false;
        }
        argument_kind kind;
        while (*at_ && std::strchr("hlLqjzZt", *at_))
            kind += *at_++;
        if (!*at_ || !std::strchr("diouxXcspfFeEgGaA", *at_))
            return false;  // %n, %m, registered letters, a format cut short
        kind += *at_ == 'i' ? 'd' : *at_;
        ++at_;
        return add(position, kind);
    }

    // A '*' takes an int argument of its own; digits take none.
    bool width_or_precision()
    {
        if (*at_ != '*') {
            while (*at_ >= '0' && *at_ <= '9')
                ++at_;
            return true;
        }
        ++at_;
        return add(read_position(), "*");
    }

    // "n$": the argument's position (from 1); 0 when there is none.
    int read_position()
    {
        const char *digits = at_;
        int position = 0;
        while (*at_ >= '0' && *at_ <= '9' && position <= max_position)
            position = position * 10 + (*at_++ - '0');
        if (*at_ == '$' && at_ != digits) {
            ++at_;
            return position > 0 && position <= max_position ? position : -1;
        }
        at_ = digits;
        return 0;
    }

    bool add(int position, const argument_kind &kind)
    {
        if (position < 0)
            return false;
        if (position == 0) {
            plain_.push_back(kind);
            return true;
        }
        if (positional_.size() < static_cast<std::size_t>(position))
            positional_.resize(position);
        std::optional<argument_kind> &slot = positional_[position - 1];
        if (slot && *slot != kind)
            return false;  // one argument read as two kinds
        slot = kind;
        return true;
    }

    std::optional<std::vector<argument_kind>> in_order() const
    {
        if (positional_.empty())
            return plain_;
        if (!plain_.empty())
            return std::nullopt;  // printf leaves a mixture undefined
        std::vector<argument_kind> kinds;
        for (const auto &slot : positional_) {
            if (!slot)
                return std::nullopt;  // an argument skipped: its kind is unknown to printf
            kinds.push_back(*slot);
        }
        return kinds;
    }

    const char *at_;
    std::vector<argument_kind> plain_;
    std::vector<std::optional<argument_kind>> positional_;
};

}  // namespace

bool same_conversions(const char *msgid, const char *format)
{
    const auto expected = format_reader(msgid).arguments();
    return expected && expected == format_reader(format).arguments();
}

bool language::add(const catalogue *wanted)
{
    for (std::size_t i = 0; i < count_; ++i)
        if (catalogues_[i] == wanted)
            return false;
    if (count_ == most)
        return false;
    catalogues_[count_++] = wanted;
    return true;
}

const char *language::translate(const char *msgid) const
{
    for (std::size_t i = 0; i < count_; ++i)
        if (const char *found = catalogues_[i]->translation(msgid))
            return found;
    return msgid;
}

bool language::operator==(const language &other) const
{
    return count_ == other.count_ && std::equal(catalogues_.begin(), catalogues_.begin() + count_, other.catalogues_.begin());
}

language_scope::language_scope(const language &current) : previous_(std::exchange(scoped_language, &current)) {}

language_scope::~language_scope()
{
    scoped_language = previous_;
}

void set_thread_language(const language &chosen)
{
    loaded_language = chosen;
    has_loaded_language = true;
}

const char *tr(const char *msgid)
{
    if (const language *current = thread_language())
        return current->translate(msgid);
    return dgettext(text_domain, msgid);
}

void format_tr(char *out, std::size_t size, const char *msgid, ...)
{
    const char *translation = tr(msgid);
    const char *format = translation == msgid || same_conversions(msgid, translation) ? translation : msgid;
    va_list args;
    va_start(args, msgid);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is msgid, checked against the arguments where format_tr
    // is called, or a translation that takes the same arguments.
    const int written = std::vsnprintf(out, size, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    if (written < 0 && size > 0)
        out[0] = '\0';
}

}  // namespace vorlix
