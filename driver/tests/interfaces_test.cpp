// Slot order of the interfaces that foreign hosts call: a host finds each method by its vtable
// slot, so a method moved or added out of place breaks every host silently.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "iasio.h"
#include "icontrol512.h"

namespace {

// A pointer to a virtual member function holds 1 + the method's byte offset in the vtable.
template <typename M>
std::ptrdiff_t Slot(M method)
{
    // Assumes the two-word form: the first word holds a function address, or for a virtual method
    // 1 plus its vtable byte offset, and the second holds the this adjustment.
    static_assert(sizeof(M) == 2 * sizeof(std::ptrdiff_t), "pointer to member: address word and adjustment");
    std::ptrdiff_t words[2];
    std::memcpy(words, &method, sizeof words);
    // A non-virtual method stores a function address, which is aligned and so has its low bit
    // clear; a set bit marks a vtable offset.
    EXPECT_EQ(words[0] & 1, 1) << "not a virtual method";
    // With 8-byte pointers, slot 3 sits at byte offset 24, so the word is 25 and (25 - 1) / 8
    // gives 3.
    return (words[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

// One method's measured slot beside the slot hosts expect, with the name used in the failure
// message.
struct SlotCase
{
    const char* name;
    std::ptrdiff_t slot;
    std::ptrdiff_t expected;
};

TEST(Interfaces, AsioSlots)
{
    // QueryInterface is overloaded, so the cast picks the (REFIID, void**) form that IUnknown
    // declares as a virtual method.
    const SlotCase cases[] = {
        {"QueryInterface", Slot(static_cast<HRESULT (STDMETHODCALLTYPE IUnknown::*)(REFIID, void**)>(&IASIO::QueryInterface)), 0},
        {"AddRef", Slot(&IASIO::AddRef), 1},
        {"Release", Slot(&IASIO::Release), 2},
        {"init", Slot(&IASIO::init), 3},
        {"getDriverName", Slot(&IASIO::getDriverName), 4},
        {"getDriverVersion", Slot(&IASIO::getDriverVersion), 5},
        {"getErrorMessage", Slot(&IASIO::getErrorMessage), 6},
        {"start", Slot(&IASIO::start), 7},
        {"stop", Slot(&IASIO::stop), 8},
        {"getChannels", Slot(&IASIO::getChannels), 9},
        {"getLatencies", Slot(&IASIO::getLatencies), 10},
        {"getBufferSize", Slot(&IASIO::getBufferSize), 11},
        {"canSampleRate", Slot(&IASIO::canSampleRate), 12},
        {"getSampleRate", Slot(&IASIO::getSampleRate), 13},
        {"setSampleRate", Slot(&IASIO::setSampleRate), 14},
        {"getClockSources", Slot(&IASIO::getClockSources), 15},
        {"setClockSource", Slot(&IASIO::setClockSource), 16},
        {"getSamplePosition", Slot(&IASIO::getSamplePosition), 17},
        {"getChannelInfo", Slot(&IASIO::getChannelInfo), 18},
        {"createBuffers", Slot(&IASIO::createBuffers), 19},
        {"disposeBuffers", Slot(&IASIO::disposeBuffers), 20},
        {"controlPanel", Slot(&IASIO::controlPanel), 21},
        {"future", Slot(&IASIO::future), 22},
        {"outputReady", Slot(&IASIO::outputReady), 23},
    };
    // EXPECT rather than ASSERT, so that one run reports every misplaced method by name.
    for (const SlotCase& c : cases)
        EXPECT_EQ(c.slot, c.expected) << c.name;
}

TEST(Interfaces, ControlSlots)
{
    using vx512::IControl;
    // IControl does not derive from IUnknown: its slot 0 is the destructor, so its own methods
    // start at slot 1.
    const SlotCase cases[] = {
        {"destructor slot", Slot(&IControl::DeletingDestructorSlot), 0},
        {"GetNumUnits", Slot(&IControl::GetNumUnits), 1},
        {"GetUnitDescription", Slot(&IControl::GetUnitDescription), 2},
        {"GetUnitRadioFreqs", Slot(&IControl::GetUnitRadioFreqs), 3},
        {"SetUnitRadioFreqs", Slot(&IControl::SetUnitRadioFreqs), 4},
        {"GetUnitRadioQuality", Slot(&IControl::GetUnitRadioQuality), 5},
        {"EnableOutputMeters", Slot(&IControl::EnableOutputMeters), 6},
        {"IsOutputMetersEnabled", Slot(&IControl::IsOutputMetersEnabled), 7},
        {"GetOutputLevels", Slot(&IControl::GetOutputLevels), 8},
        {"EnableInputMeters", Slot(&IControl::EnableInputMeters), 9},
        {"IsInputMetersEnabled", Slot(&IControl::IsInputMetersEnabled), 10},
        {"GetInputLevels", Slot(&IControl::GetInputLevels), 11},
    };
    for (const SlotCase& c : cases)
        EXPECT_EQ(c.slot, c.expected) << c.name;
}

// IUnknown's vtable first, IControl's right after it: a host adds one pointer to reach IControl.
TEST(Interfaces, ControlBaseFollowsUnknown)
{
    // The casts below only add each base's offset to the address, so a zeroed buffer the size of
    // the object is enough to measure them.
    alignas(void*) unsigned char storage[2 * sizeof(void*)] = {};
    auto* whole = reinterpret_cast<vx512::IControl512*>(storage);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(static_cast<IUnknown*>(whole)), storage);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(static_cast<vx512::IControl*>(whole)), storage + sizeof(void*));
    // Exactly two vtable pointers and no data members.
    EXPECT_EQ(sizeof(vx512::IControl512), 2 * sizeof(void*));
    // A single vtable pointer: IASIO adds methods to IUnknown's vtable instead of adding a second
    // one.
    EXPECT_EQ(sizeof(IASIO), sizeof(void*));
}

}  // namespace
