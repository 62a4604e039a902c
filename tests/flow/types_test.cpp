// SPDX-License-Identifier: LGPL-2.1-or-later
// Authentication types: limit slots, display names, typed input.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include <vorlix/flow.h>

namespace {

TEST(AuthTypes, IndexIsTheLowestSetBit)
{
    struct index_case {
        int type;
        int index;
    } cases[] = {
        {1, 0}, {2, 1}, {4, 2}, {8, 3}, {16, 4}, {32, 5}, {64, 6}, {128, 7},
        {-1, 0},        // every type at once: the password's slot
        {6, 1},         // fingerprint and face: the fingerprint's
        {INT_MIN, 31},  // the sign bit alone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(type_to_index(c.type), c.index);
    }
}

TEST(AuthTypes, NoBitHasNoSlot)
{
    EXPECT_GE(type_to_index(0), 7);
}

TEST(AuthTypes, DisplayNames)
{
    struct name_case {
        int type;
        const char *name;
    } cases[] = {
        {1, "Unknown"},  // the flows use their own password texts
        {2, "Fingerprint"},
        {4, "Face recognition"},
        {8, "ActiveDirectory"},
        {16, "PIN"},
        {32, "Unknown"},
        {64, "Iris"},
        {6, "Unknown"},  // a combination is no type of its own
        {-1, "Unknown"},
        {0, "Unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_NE(type_to_tr(c.type), nullptr);
        EXPECT_STREQ(type_to_tr(c.type), c.name);
    }
}

TEST(AuthTypes, TypedInput)
{
    struct input_case {
        int type;
        bool typed;
    } cases[] = {
        {1, true}, {8, true}, {16, true},
        {2, false}, {4, false}, {32, false}, {64, false}, {128, false},
        {-1, false}, {9, false}, {0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(is_input_type(c.type), c.typed);
    }
}

}  // namespace
