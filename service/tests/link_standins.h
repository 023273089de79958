#pragma once
// Stand-ins for the service core's tests and benchmarks that meet real driver links: a unit without
// a network and a host end that counts resets.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/clock.h"
#include "foundation/tests/wait_until.h"
#include "servicelink.h"
#include "vx418bodyandbrain.h"

namespace servicetest {

using vx418srv::BrainSettings;
using vx418srv::IBrainUnit;
using vx418srv::ServiceBodyAndBrain;
using vx418srv::UnitSettings;

// A unit without a network. Its radio-quality report comes some milliseconds after the request,
// on a later quantum, as a real unit's answer does; its quantum may be given a cost.
class QuietUnit : public IBrainUnit, public Network::ISyncSource
{
public:
    QuietUnit(ServiceBodyAndBrain& brain, uint64_t index, unsigned quantumCostUs)
        : brain_(brain), index_(index), quantumCostUs_(quantumCostUs), random_(uint32_t(index) * 2654435761u + 1)
    {
    }

    ErrInfo Init(const BrainSettings&, const UnitSettings& unit) override
    {
        inputs_ = unit.GetInputs();
        outputs_ = unit.GetOutputs();
        return ErrInfo("QuietUnit::Init", "test", __LINE__);
    }
    ErrInfo Start() override { return ErrInfo("QuietUnit::Start", "test", __LINE__); }
    void RunQuant() override
    {
        if (quantumCostUs_) {
            const uint64_t end = os::QpcNow() + os::QpcFrequency() * quantumCostUs_ / 1000000;
            while (os::QpcNow() < end) {
            }
        }
        if (reportDue_ && os::QpcNow() >= reportDue_) {
            reportDue_ = 0;
            Network::JsonMsgFmQuality report;
            report.rssi = {-40, -41, -42, -43};
            report.snr = {30, 31, 32, 33};
            report.multipath = {1, 2, 3, 4};
            report.pilot = {1, 1, 1, 1};
            brain_.OnUnitRadioQuality(index_, report);
        }
    }
    void DestroyObjects() override {}
    uint32_t GetInputs() override { return inputs_; }
    uint32_t GetOutputs() override { return outputs_; }
    uint32_t GetBodyState() override { return 2; }
    void ExchangeBlock(const std::vector<float*>& record, const std::vector<float*>&, const Network::TakeTime&) override
    {
        for (float* p : record)
            std::fill(p, p + 192, 0.0f);
    }
    void SkipBlocks(uint64_t) override {}
    ErrInfo GetFmFreq(std::vector<int32_t>& freqs) override
    {
        freqs.assign(inputs_, 98000);
        return ErrInfo("QuietUnit::GetFmFreq", "test", __LINE__);
    }
    ErrInfo SetFmFreq(const std::vector<int32_t>&) override { return ErrInfo("QuietUnit::SetFmFreq", "test", __LINE__); }
    // Runs on the core's thread, like the quanta.
    ErrInfo RequestFmQuality() override
    {
        random_ = random_ * 1103515245u + 12345u;
        reportDue_ = os::QpcDeadlineMs((random_ >> 16) % 41);  // 0 to 40 ms
        return ErrInfo("QuietUnit::RequestFmQuality", "test", __LINE__);
    }
    const Network::ISyncSource* ClockSource() override { return this; }
    Network::StreamNeed TakeNeed() override { return Network::StreamNeed(); }
    void SetPlacement(uint32_t) override {}
    int32_t GetPhase() override { return -1; }
    void AddTarget(Network::ISyncTarget*) override {}
    ErrInfo DelTarget(Network::ISyncTarget*) override { return ErrInfo("QuietUnit::DelTarget", "test", __LINE__); }

private:
    ServiceBodyAndBrain& brain_;
    uint64_t index_;
    unsigned quantumCostUs_;
    uint32_t random_;
    uint32_t inputs_ = 0, outputs_ = 0;
    uint64_t reportDue_ = 0;
};

// The host end of a driver link: counts the resets that the link asks for.
class CountingHost : public vx418com::ILinkHost
{
public:
    void HostPeriod(unsigned) override {}
    bool HostReset() override
    {
        ++resets;
        return true;
    }
    void HostLatenciesChanged() override {}
    std::atomic<int> resets{0};
};

// The core's options for units that are QuietUnits (quantumCostUs each), on the given settings file
// and driver objects.
inline vx418srv::ServiceOptions QuietOptions(const std::wstring& settingsPath, const vx418com::ServiceObjectNames& names,
                                             unsigned quantumCostUs)
{
    vx418srv::ServiceOptions options;
    options.settingsPath = settingsPath;
    options.xchgName = names.mailbox;
    options.asioName = names.area;
    options.makeUnit = [quantumCostUs](ServiceBodyAndBrain& brain, uint64_t index) {
        return std::make_shared<QuietUnit>(brain, index, quantumCostUs);
    };
    return options;
}

// One radio-quality read of unit 0 as IControl512::GetUnitRadioQuality makes it, waiting waitMs for
// the report.
enum class QualityRead { Refused, Answered, Missed };
inline QualityRead ReadQuality(vx418com::ServiceLink& link, unsigned waitMs)
{
    switch (link.AskRadioQuality(0, waitMs)) {
    case vx418com::ServiceLink::QualityWait::Arrived: return QualityRead::Answered;
    case vx418com::ServiceLink::QualityWait::Refused: return QualityRead::Refused;
    default: return QualityRead::Missed;
    }
}

}  // namespace servicetest
