// SPDX-License-Identifier: LGPL-2.1-or-later
// Authentication types: one-bit flags, their display names, which of them
// are typed at a prompt, and the limit slot of each.
#include <vorlix/flow.h>

#include "common/i18n.hpp"

namespace vorlix {
namespace {

struct auth_type_info {
    int32_t flag;
    const char *name;  // message id; none: "Unknown"
    bool typed;        // the secret is typed at a prompt
};

// The password has no display name of its own: the flows use their own
// password texts.
constexpr auth_type_info auth_types[] = {
    {1, nullptr, true},
    {2, N_("Fingerprint"), false},
    {4, N_("Face recognition"), false},
    {8, N_("ActiveDirectory"), true},
    {16, N_("PIN"), true},
    {32, nullptr, false},
    {64, N_("Iris"), false},
};

const auth_type_info *find_type(int flag)
{
    for (const auto &type : auth_types)
        if (type.flag == flag)
            return &type;
    return nullptr;
}

}  // namespace
}  // namespace vorlix

using namespace vorlix;

// The number of the lowest set bit; a type without any bit has no slot and
// gets 32, past every slot.
extern "C" int type_to_index(int auth_type)
{
    const auto bits = static_cast<uint32_t>(auth_type);
    for (int bit = 0; bit < 32; ++bit)
        if (bits & (1u << bit))
            return bit;
    return 32;
}

extern "C" const char *type_to_tr(int auth_type)
{
    const auth_type_info *type = find_type(auth_type);
    return tr(type && type->name ? type->name : "Unknown");
}

extern "C" bool is_input_type(int auth_type)
{
    const auth_type_info *type = find_type(auth_type);
    return type && type->typed;
}
