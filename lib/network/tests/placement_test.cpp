// The placement of a received stream, decided in made-up time: each case is a script of what the
// receive path sees (overtakes, takes with the packets found ahead, a restart) and the placement
// expected after each step.
#include <gtest/gtest.h>

#include <vector>

#include "network/placement.h"

using namespace Network;

namespace {

struct Step
{
    char op;          // 'o': overtaken by a blocks after b silent ones; 't': b takes find a ahead; 'r': restart
    int64_t a, b;
    int64_t target;   // the placement after the step
    int changes;      // how many times the step changed it (a raise, or a lowering at a span's end)
};

struct Case
{
    const char* what;
    std::vector<Step> steps;
};

// Base 5, ceiling 16, spans of 100 takes.
PlacementTuner::Limits TestLimits()
{
    PlacementTuner::Limits limits;
    limits.base = 5;
    limits.ceiling = 16;
    limits.quietTakes = 100;
    return limits;
}

}  // namespace

TEST(PlacementTuner, RaisedAtOnceLoweredAfterAQuietSpanToWhatWasNeeded)
{
    const Case cases[] = {
        {"in time: stays at the base",
         {{'t', 4, 1000, 5, 0}, {'t', 5, 1000, 5, 0}}},
        {"held-up sender: raised at once by what it outlasted the placement, down to the base one quiet span later",
         {{'t', 4, 30, 5, 0}, {'o', 3, 8, 9, 1}, {'t', 8, 99, 9, 0}, {'t', 8, 1, 5, 1}, {'t', 4, 500, 5, 0}}},
        {"a span that dug into the placement keeps what it used and a margin",
         {{'o', 6, 11, 12, 1}, {'t', 11, 50, 12, 0}, {'t', 3, 1, 12, 0}, {'t', 11, 49, 11, 1},
          {'t', 10, 100, 5, 1}}},
        {"the ceiling bounds a raise",
         {{'o', 30, 40, 16, 1}, {'o', 30, 40, 16, 0}, {'t', 15, 100, 5, 1}}},
        {"an overtake within the quiet span starts it over, even at the ceiling",
         {{'o', 20, 30, 16, 1}, {'t', 15, 90, 16, 0}, {'o', 20, 30, 16, 0}, {'t', 15, 90, 16, 0},
          {'t', 15, 10, 5, 1}}},
        {"a slow sender's one-block overtakes with packets a block apart change nothing",
         {{'t', 4, 50, 5, 0}, {'o', 1, 1, 5, 0}, {'t', 4, 50, 5, 0}, {'o', 1, 1, 5, 0}, {'t', 4, 200, 5, 0}}},
        {"a one-block overtake after a silence longer than the placement is a held-up sender",
         {{'o', 1, 7, 7, 1}, {'t', 6, 100, 5, 1}}},
        {"a restarted sender is placed at the base at once",
         {{'o', 8, 13, 14, 1}, {'r', 0, 0, 5, 1}, {'t', 4, 200, 5, 0}}},
        {"a position found late asks for no more placement",
         {{'o', 4, 9, 10, 1}, {'t', 25, 100, 5, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlacementTuner tuner;
        tuner.Reset(TestLimits());
        ASSERT_EQ(tuner.Target(), 5);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            const int64_t before = tuner.Target();
            int changes = 0;
            if (s.op == 'o') {
                changes += tuner.OnOvertake(s.a, s.b) ? 1 : 0;
            } else if (s.op == 't') {
                for (int64_t k = 0; k < s.b; ++k)
                    changes += tuner.OnTake(s.a) ? 1 : 0;
            } else {
                tuner.Restart();
                changes += tuner.Target() != before ? 1 : 0;
            }
            EXPECT_EQ(tuner.Target(), s.target);
            EXPECT_EQ(changes, s.changes);
        }
    }
}

// Limits that cannot hold are made to: a ceiling below the base is the base, and a span of no
// takes is one take.
TEST(PlacementTuner, LimitsThatCannotHoldAreMadeTo)
{
    PlacementTuner tuner;
    PlacementTuner::Limits limits;
    limits.base = 5;
    limits.ceiling = 3;
    limits.quietTakes = 0;
    tuner.Reset(limits);
    EXPECT_EQ(tuner.Target(), 5);
    EXPECT_FALSE(tuner.OnOvertake(10, 20));
    EXPECT_EQ(tuner.Target(), 5);
    EXPECT_FALSE(tuner.OnTake(4));
    EXPECT_EQ(tuner.GetLimits().ceiling, 5);
    EXPECT_EQ(tuner.GetLimits().quietTakes, 1);
}
