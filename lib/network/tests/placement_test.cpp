// The card's placement, decided in made-up time: each case is a script of what the card's takes
// see (packets that came late after their take, how far ahead of their take the others arrived,
// a host that starts or stops streaming) and the placement expected after each step.
#include <gtest/gtest.h>

#include <vector>

#include "network/placement.h"

using namespace Network;

namespace {

struct Step
{
    char op;         // 'l': a take finds packets a blocks late; 't': b takes, packets at most a blocks
                     // after their arrival on time; 'h': a host starts streaming; 's': it stops
    double a;
    int64_t b;
    int64_t target;  // the placement after the step
    int changes;     // how many times the step changed it
};

struct Case
{
    const char* what;
    std::vector<Step> steps;
};

// Base 5, ceiling 16, quiet spans of 100 takes; while holding, three hiccups within 100 takes.
PlacementTuner::Limits TestLimits()
{
    PlacementTuner::Limits limits;
    limits.base = 5;
    limits.ceiling = 16;
    limits.quietTakes = 100;
    limits.hiccupTakes = 100;
    limits.hiccupsToRise = 3;
    return limits;
}

void Play(PlacementTuner& tuner, const Case& c)
{
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        int changes = 0;
        if (s.op == 'l') {
            changes += tuner.OnTake(static_cast<int64_t>(s.a), 0) ? 1 : 0;
        } else if (s.op == 't') {
            for (int64_t k = 0; k < s.b; ++k)
                changes += tuner.OnTake(0, s.a) ? 1 : 0;
        } else {
            changes += tuner.SetHolding(s.op == 'h') ? 1 : 0;
        }
        EXPECT_EQ(tuner.Target(), s.target);
        EXPECT_EQ(changes, s.changes);
    }
}

}  // namespace

// While no host streams, the placement follows the streams: up at once by what a late packet
// needed, down after a quiet span to what the span needed and a margin.
TEST(PlacementTuner, WhileNoHostStreamsItRisesAtOnceAndFallsAfterAQuietSpan)
{
    const Case cases[] = {
        {"in time: stays at the base", {{'t', 0.3, 1000, 5, 0}, {'t', 0, 1000, 5, 0}}},
        {"a packet 3 blocks late: up by that and one; down to the base a quiet span after the hiccup",
         {{'t', 0.3, 30, 5, 0}, {'l', 3, 1, 9, 1}, {'t', 0.3, 124, 9, 0}, {'t', 0.3, 1, 5, 1}, {'t', 0.3, 500, 5, 0}}},
        {"the late packets of one hiccup raise once, by the latest of them",
         {{'l', 6, 1, 12, 1}, {'l', 5, 1, 12, 0}, {'l', 4, 1, 12, 0}, {'l', 7, 1, 13, 1}, {'l', 2, 1, 13, 0}}},
        {"a span whose packets came late keeps what they used and a margin",
         {{'l', 6, 1, 12, 1}, {'t', 0.5, 75, 12, 0}, {'t', 8.5, 50, 11, 1}, {'t', 0.5, 100, 5, 1}}},
        {"the ceiling bounds a raise", {{'l', 30, 1, 16, 1}, {'t', 0.5, 125, 5, 1}}},
        {"a hiccup within the quiet span starts it over (and asks for its own block and one)",
         {{'l', 6, 1, 12, 1}, {'t', 0.5, 90, 12, 0}, {'l', 1, 1, 14, 1}, {'t', 0.5, 110, 14, 0},
          {'t', 0.5, 15, 5, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlacementTuner tuner;
        tuner.Reset(TestLimits());
        ASSERT_EQ(tuner.Target(), 5);
        Play(tuner, c);
    }
}

// While a host streams it keeps the figure it was told: a lone hiccup, or two, cost their gaps at
// the same placement; only hiccups that keep coming raise it; nothing lowers it, and what a quiet
// span found enough is applied when the host stops.
TEST(PlacementTuner, WhileAHostStreamsItHoldsAndRisesOnlyWhenHiccupsKeepComing)
{
    const Case cases[] = {
        {"two hiccups within the while: no rise",
         {{'h', 0, 0, 5, 0}, {'l', 8, 1, 5, 0}, {'t', 0.5, 30, 5, 0}, {'l', 9, 1, 5, 0}, {'t', 0.5, 500, 5, 0}}},
        {"the third within the while: up by what the most of them needed",
         {{'h', 0, 0, 5, 0}, {'l', 2, 1, 5, 0}, {'t', 0.5, 30, 5, 0}, {'l', 6, 1, 5, 0}, {'t', 0.5, 30, 5, 0},
          {'l', 3, 1, 12, 1}}},
        {"hiccups further apart than the while never add up",
         {{'h', 0, 0, 5, 0}, {'l', 4, 1, 5, 0}, {'t', 0.5, 60, 5, 0}, {'l', 4, 1, 5, 0}, {'t', 0.5, 60, 5, 0},
          {'l', 4, 1, 5, 0}, {'t', 0.5, 60, 5, 0}, {'l', 4, 1, 5, 0}}},
        {"the late packets of one hiccup are one hiccup",
         {{'h', 0, 0, 5, 0}, {'l', 4, 1, 5, 0}, {'l', 3, 1, 5, 0}, {'l', 2, 1, 5, 0}, {'t', 0.5, 10, 5, 0},
          {'l', 1, 1, 5, 0}}},
        {"raised before the host started, never lowered while it streams, lowered when it stops",
         {{'l', 6, 1, 12, 1}, {'t', 0.5, 50, 12, 0}, {'h', 0, 0, 12, 0}, {'t', 0.5, 500, 12, 0},
          {'s', 0, 0, 5, 1}, {'t', 0.5, 500, 5, 0}}},
        {"a hiccup after the quiet span cancels what it found",
         {{'l', 6, 1, 12, 1}, {'h', 0, 0, 12, 0}, {'t', 0.5, 150, 12, 0}, {'l', 1, 1, 12, 0}, {'s', 0, 0, 12, 0},
          {'t', 0.5, 125, 5, 1}}},
        {"stopped: a hiccup raises at once again",
         {{'h', 0, 0, 5, 0}, {'l', 4, 1, 5, 0}, {'s', 0, 0, 5, 0}, {'t', 0.5, 10, 5, 0}, {'l', 4, 1, 10, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlacementTuner tuner;
        tuner.Reset(TestLimits());
        Play(tuner, c);
    }
}

// Limits that cannot hold are made to: a ceiling below the base is the base, and spans of no takes
// are one take.
TEST(PlacementTuner, LimitsThatCannotHoldAreMadeTo)
{
    PlacementTuner tuner;
    PlacementTuner::Limits limits;
    limits.base = 5;
    limits.ceiling = 3;
    limits.quietTakes = 0;
    limits.hiccupTakes = 0;
    limits.hiccupsToRise = 0;
    tuner.Reset(limits);
    EXPECT_EQ(tuner.Target(), 5);
    EXPECT_FALSE(tuner.OnTake(10, 1.0e9));
    EXPECT_EQ(tuner.Target(), 5);
    EXPECT_FALSE(tuner.OnTake(0, 0.5));
    EXPECT_EQ(tuner.GetLimits().ceiling, 5);
    EXPECT_EQ(tuner.GetLimits().quietTakes, 1);
    EXPECT_EQ(tuner.GetLimits().hiccupTakes, 1);
    EXPECT_EQ(tuner.GetLimits().hiccupsToRise, 1);
}
