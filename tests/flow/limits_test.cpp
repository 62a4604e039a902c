// SPDX-License-Identifier: LGPL-2.1-or-later
// Attempt limits: the daemon's GetLimits answer in the context's slots, and
// the lockout countdown and prompt built from a slot.
#include <gtest/gtest.h>

#include <security/pam_modules.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include <vorlix/flow.h>

#include "tests/bus/bus_client_fixture.hpp"

using namespace vorlix::test;
using namespace vorlix::test::bus;

namespace {

// A slot copied into plain C++ types. The defaulted comparison lets EXPECT_EQ check all four
// fields at once, and the stream operator below lets a failure print them.
struct limit {
    int32_t max_tries;
    int32_t num_failures;
    bool locked;
    std::string unlock_time;
    bool operator==(const limit &) const = default;
};

std::ostream &operator<<(std::ostream &out, const limit &l)
{
    return out << "{" << l.max_tries << ", " << l.num_failures << ", " << (l.locked ? "locked" : "unlocked") << ", \""
               << l.unlock_time << "\"}";
}

// None of the answers in the cases holds these values, so a slot that still equals this one was
// not written by the call under test.
const limit untouched{99, 98, true, "untouched"};

// A nonzero locked counts as true, and the unlock time is read up to its terminating NUL, so bytes
// behind it do not take part in a comparison.
limit read_slot(const limit_info &info)
{
    return {info.max_tries, info.num_failures, info.locked != 0, info.unlock_time};
}

void fill_slot(limit_info &info, const limit &l)
{
    info.max_tries = l.max_tries;
    info.num_failures = l.num_failures;
    info.locked = l.locked ? 1 : 0;
    // Nothing checks the length here: the text and its NUL must fit in the slot's array. The one
    // caller passes the short text of untouched.
    std::strcpy(info.unlock_time, l.unlock_time.c_str());
}

// One log line a case must produce. With prefix set the text is only the start, for messages that
// end in a reason the test does not spell out.
struct expected_line {
    int level;
    std::string text;
    bool prefix = false;  // the line starts with text
};

// unlockTime has to stay the last member: limits_of_size cuts the end of this text open to pad
// that value.
std::string limits_element(int flag, int max_tries, int failures, bool locked, const std::string &unlock_time)
{
    return json_object_of({{"flag", flag},
                           {"maxTries", max_tries},
                           {"numFailures", failures},
                           {"locked", locked},
                           {"unlockTime", unlock_time}})
        .text();
}

// A one-element answer of exactly size characters, padded in its unlock time.
std::string limits_of_size(std::size_t size)
{
    // With an empty unlock time the element ends in ""}. Dropping its last two characters leaves
    // the value's opening quote, the u's fill the value, and "}] closes it again. The shell
    // already counts the brackets, so the fill is size minus the shell's length. A size below the
    // shell's length would wrap around, as the subtraction is unsigned.
    const std::string head = limits_element(1, 5, 2, true, "");
    const std::string shell = "[" + head + "]";
    return "[" + head.substr(0, head.size() - 2) + std::string(size - shell.size(), 'u') + "\"}]";
}

using LimitSlots = bus_client_test;

TEST_F(LimitSlots, GetLimitsFillsTheSlotOfEachFlag)
{
    set_debug_flag(0);
    // Longer than the 258 characters that the cases expect a slot to keep, so the copy has to cut
    // it.
    const std::string long_time(300, 't');
    // These two answers sit on either side of the length limit: 1023 characters still parse, while
    // one more is cut and loses the end of its JSON. The lengths are asserted first, because a
    // padding mistake would leave the boundary untested.
    const std::string exact = limits_of_size(1023);
    const std::string over = limits_of_size(1024);
    ASSERT_EQ(exact.size(), 1023u);
    ASSERT_EQ(over.size(), 1024u);
    const std::string parse_error = "verify_msg json_tokener_parse error :";
    // Here the limits belong to the user in the scenario and no reply is scripted, so the daemon's
    // own GetLimits answer is read, not a canned text.
    const std::string own_limits =
        R"({"users": {"alice": {"limits": {"1": {"maxTries": 3, "numFailures": 3, "locked": true,
                                                 "unlockTime": "2031-02-03T04:05:06Z"}}}}})";
    auto answer = [](const std::string &json) { return alice_scenario().reply("GetLimits", text_reply(json)); };

    struct limits_case {
        const char *name;
        std::string scenario;
        // The slot is the position of the flag's lowest set bit: flag 1 goes to slot 0, 16 to slot
        // 4, 64 to slot 6. Flag 6 is binary 110, so its lowest bit is 2 and it goes to slot 1.
        // Flag 128 gives 7, which is refused with a warning. Slots not named here must keep the
        // untouched value.
        std::vector<std::pair<int, limit>> slots;  // the slots that change
        // The whole log is compared with this list, so an empty list also states that the case
        // logs nothing, as for an object given in place of the array.
        std::vector<expected_line> lines;          // every line
    } cases[] = {
        {"one element", answer("[" + limits_element(1, 5, 2, false, "") + "]"), {{0, {5, 2, false, ""}}}, {}},
        {"the daemon's own counters", own_limits, {{0, {3, 3, true, "2031-02-03T04:05:06Z"}}}, {}},
        {"two elements for one slot: the later wins",
         answer("[" + limits_element(2, 5, 1, false, "") + "," + limits_element(2, 4, 4, true, "2031-01-01T00:00:00Z") +
                "]"),
         {{1, {4, 4, true, "2031-01-01T00:00:00Z"}}}, {}},
        {"a combined flag: its lowest bit's slot", answer("[" + limits_element(6, 7, 1, false, "") + "]"),
         {{1, {7, 1, false, ""}}}, {}},
        {"several types", answer("[" + limits_element(16, 3, 0, false, "") + "," + limits_element(64, 2, 1, false, "") + "]"),
         {{4, {3, 0, false, ""}}, {6, {2, 1, false, ""}}}, {}},
        {"flag 128 has no slot", answer("[" + limits_element(128, 5, 0, false, "") + "]"), {},
         {{LOG_WARNING, "index(7) error of limit type"}}},
        {"no flag has no slot", answer(R"([{"maxTries":5,"numFailures":0,"locked":false,"unlockTime":""}])"), {},
         {{LOG_WARNING, "index(" + std::to_string(type_to_index(0)) + ") error of limit type"}}},
        {"not JSON", answer("no limits today"), {}, {{LOG_ERR, parse_error, true}}},
        {"an object, not an array", answer(limits_element(1, 5, 2, false, "")), {}, {}},
        {"GetLimits fails", alice_scenario().reply("GetLimits", error_reply("org.vorlix.tavu.Error.Busy", "later")), {},
         {{LOG_ERR, "Failed to call 'GetLimits': org.vorlix.tavu.Error.Busy, later"}, {LOG_ERR, "get limits failed"}}},
        {"1023 characters", answer(exact), {{0, {5, 2, true, std::string(258, 'u')}}}, {}},
        {"1024 characters are cut and do not parse", answer(over), {}, {{LOG_ERR, parse_error, true}}},
        {"an unlock time of 300 characters", answer("[" + limits_element(1, 5, 5, true, long_time) + "]"),
         {{0, {5, 5, true, long_time.substr(0, 258)}}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario);
        std::strcpy(ctx()->username, "alice");
        // Every slot is filled before the call, so that both a missing write and a stray write
        // into a neighbouring slot show up afterwards.
        for (limit_info &slot : ctx()->limits)
            fill_slot(slot, untouched);

        get_limits_info(ctx());

        for (int i = 0; i < VORLIX_LIMIT_SLOTS; ++i) {
            SCOPED_TRACE("slot " + std::to_string(i));
            // A slot is expected to be unchanged unless the case names it.
            limit expected = untouched;
            for (const auto &[slot, value] : c.slots)
                if (slot == i)
                    expected = value;
            EXPECT_EQ(read_slot(ctx()->limits[i]), expected);
        }
        // The user name set in the context above must arrive as the call's single argument.
        EXPECT_EQ(args_text(daemon->wait_for("GetLimits")), R"(["alice"])");
        const std::vector<log_line> lines = log.lines();
        // This has to be an ASSERT: the loop below uses the same index for both lists and would
        // read past the shorter one.
        ASSERT_EQ(lines.size(), c.lines.size()) << log.dump();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, c.lines[i].level) << lines[i].text;
            if (c.lines[i].prefix) {
                // rfind with position 0 can match only at the very start, which makes it a
                // starts-with test. The next check demands that something follows the prefix.
                EXPECT_EQ(lines[i].text.rfind(c.lines[i].text, 0), 0u) << lines[i].text;
                EXPECT_GT(lines[i].text.size(), c.lines[i].text.size()) << "no reason given";
            } else {
                EXPECT_EQ(lines[i].text, c.lines[i].text);
            }
        }
    }
}

// ---- the countdown ---------------------------------------------------------

std::string utc_after(std::time_t now, int seconds)
{
    const std::time_t when = now + seconds;
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    // Gives the form 2031-02-03T04:05:06Z, in UTC and with whole seconds, so a fraction of a
    // second cannot be expressed.
    std::strftime(text, sizeof text, "%FT%TZ", &parts);
    return text;
}

// Locked and unlocked limits made for the same moment differ in the locked field alone, so a
// difference in the prompt comes from that field.
limit_info limit_until(std::time_t now, int seconds, bool locked)
{
    limit_info info{};
    info.max_tries = 5;
    info.num_failures = 5;
    info.locked = locked ? 1 : 0;
    std::strcpy(info.unlock_time, utc_after(now, seconds).c_str());
    return info;
}

// Sets TZ for the process while it lives.
class time_zone {
public:
    explicit time_zone(const char *name)
    {
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        // Without a TZ variable previous_ stays empty, and the destructor then removes TZ again.
        if (const char *previous = std::getenv("TZ"))
            previous_ = previous;
        setenv("TZ", name, 1);
        // localtime_r is not required to look at TZ by itself, so the C library is told to reread
        // it after each change.
        tzset();
    }
    // A copy would put the old zone back a second time, at the end of its own life.
    time_zone(const time_zone &) = delete;
    time_zone &operator=(const time_zone &) = delete;
    ~time_zone()
    {
        if (previous_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", previous_.c_str(), 1);
        tzset();
    }

    // The zone's distance from UTC now, in seconds.
    static long offset()
    {
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        localtime_r(&now, &parts);
        // Seconds east of UTC, daylight saving included, which is why America/Adak is given a
        // range and not one value.
        return parts.tm_gmtoff;
    }

private:
    std::string previous_;
};

TEST(LockoutCountdown, MinutesAndPromptAreTheSameInEveryZone)
{
    struct zone_case {
        const char *name;
        long low, high;  // its distance from UTC
    } zones[] = {
        {"UTC", 0, 0},
        {"Pacific/Kiritimati", 14 * 3600, 14 * 3600},
        {"America/Adak", -10 * 3600, -9 * 3600},
    };
    // Minutes are rounded up: 61 seconds are 2 minutes and 630 seconds, ten and a half minutes,
    // are 11. A time in the past counts as 0, never as a negative number.
    struct countdown_case {
        const char *name;
        int seconds;         // from now to the unlock time
        int minutes;
        const char *prompt;  // for a locked limit; null: not checked
    } cases[] = {
        {"half a minute", 30, 1, "Please try again 1 minute later"},
        {"a minute", 60, 1, "Please try again 1 minute later"},
        {"a minute and a second", 61, 2, "Please try again 2 minutes later"},
        {"ten and a half minutes", 630, 11, "Please try again 11 minutes later"},
        {"half a minute ago", -30, 0, nullptr},
        {"an hour ago", -3600, 0, nullptr},
    };
    for (const auto &zone : zones) {
        SCOPED_TRACE(zone.name);
        time_zone tz(zone.name);
        const long offset = time_zone::offset();
        // An unknown zone name usually falls back to UTC. The offset would then be 0, outside the
        // range of the two distant zones, and the test stops here instead of passing without
        // having changed the zone.
        ASSERT_GE(offset, zone.low) << "the zone is not installed";
        ASSERT_LE(offset, zone.high) << "the zone is not installed";
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // The unlock time has whole seconds: build it and count down
            // within one second of the clock, so that none passes between.
            bool checked = false;
            for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
                const std::time_t now = std::time(nullptr);
                const limit_info locked = limit_until(now, c.seconds, true);
                const limit_info unlocked = limit_until(now, c.seconds, false);
                const int minutes = minutes_until_unlock(&locked);
                char prompt[VORLIX_TEXT_SIZE] = "";
                const int locked_result = get_limit_prompt(prompt, &locked);
                char untouched_area[VORLIX_TEXT_SIZE];
                // A pattern over the whole area reveals even a single NUL written to it, which an
                // empty string as the starting value would hide.
                std::memset(untouched_area, '#', sizeof untouched_area);
                char area[VORLIX_TEXT_SIZE];
                std::memcpy(area, untouched_area, sizeof area);
                const int unlocked_result = get_limit_prompt(area, &unlocked);
                // If the clock moved on, the results may belong to another second: an unlock time
                // 61 seconds ahead is then 60 away and gives 1 minute, not 2. The attempt is
                // dropped before any EXPECT, so it leaves no failure behind.
                if (std::time(nullptr) != now)
                    continue;
                EXPECT_EQ(minutes, c.minutes) << locked.unlock_time;
                if (c.prompt) {
                    EXPECT_EQ(locked_result, PAM_MAXTRIES);
                    EXPECT_STREQ(prompt, c.prompt);
                }
                EXPECT_EQ(unlocked_result, 0);
                EXPECT_EQ(std::memcmp(area, untouched_area, sizeof area), 0) << "the area of an unlocked limit was written";
                checked = true;
            }
            // Without this check a case whose five attempts were all dropped would pass
            // unexamined.
            EXPECT_TRUE(checked) << "every attempt crossed a second of the clock";
        }
    }
}

TEST(LockoutCountdown, UnreadableUnlockTimeCountsNothing)
{
    time_zone tz("UTC");
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    // A year ahead, so that a parser accepting one of the incomplete forms would return a large
    // count. With a time in the past, 0 would be the answer either way.
    const std::time_t next_year = now + 365 * 24 * 3600;
    gmtime_r(&next_year, &parts);
    char date[32], minute[32], local[32];
    std::strftime(date, sizeof date, "%F", &parts);
    std::strftime(minute, sizeof minute, "%FT%H:%M", &parts);
    std::strftime(local, sizeof local, "%F %T", &parts);
    // The last three hold a real moment but lack a part of the full form: the date alone, no
    // seconds and no Z, and a space in place of the T with no Z.
    const std::string cases[] = {"", "soon", "tomorrow at noon", date, minute, local};
    for (const std::string &text : cases) {
        SCOPED_TRACE("\"" + text + "\"");
        limit_info info{};
        info.locked = 1;
        std::strcpy(info.unlock_time, text.c_str());
        EXPECT_EQ(minutes_until_unlock(&info), 0);
    }
}

}  // namespace
