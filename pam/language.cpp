#include "pam/language.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <libintl.h>

#include "common/i18n.hpp"
#include "pam/data_dir.hpp"
#include "pam/locale.hpp"
#include "common/process_lock.hpp"

namespace vorlix {
namespace {

// Guarded by process_mutex(): how many calls are inside their attempt with
// the module's domain as the default, and the host's domain as the first of
// them found it.
int domain_holders = 0;
char *host_domain = nullptr;

}  // namespace

call_language::call_language(auth_ctx *ctx, const call_info &call)
{
    std::vector<locale_setting> settings;
    if (!call.options.user_locale.empty())
        settings = read_locale_settings(ctx->pamh, call.user.c_str(), call.options.user_locale.c_str());
    process_lock lock;
    put_into_environment(settings);
    std::setlocale(LC_ALL, "");
    bindtextdomain(text_domain, locale_dir());
    if (domain_holders == 0) {
        // textdomain() frees the name it replaces: keep a copy.
        const char *current = textdomain(nullptr);
        host_domain = current ? strdup(current) : nullptr;
        if (!host_domain)
            return;  // the host's domain stays; the module's texts name their domain anyway
    }
    ++domain_holders;
    holds_domain_ = true;
    textdomain(text_domain);
}

call_language::~call_language()
{
    if (!holds_domain_)
        return;
    process_lock lock;
    if (--domain_holders == 0) {
        textdomain(host_domain);
        std::free(host_domain);
        host_domain = nullptr;
    }
}

}  // namespace vorlix
