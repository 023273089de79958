#include "vx418bodyandbrain.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "VxUnit.h"
#include "foundation/clock.h"
#include "foundation/fs.h"
#include "foundation/module.h"
#include "foundation/namedobjects.h"
#include "foundation/statmutex.h"
#include "foundation/text.h"
#include "foundation/win.h"

namespace vx418srv {

namespace {

const char* const kSource = "src\\vx418bodyandbrain";

// Requests that follow each other closely are served back to back for at most this long before
// the units get their quanta: a driver's attach asks one description per unit, and one request
// per pass would make it as slow as the units' quanta together.
const uint64_t kRequestBurstMs = 10;
// After a post of a note that its driver did not take, the other drivers have the slot this long
// before the note is posted again: a driver that is away must not keep everybody's requests out.
const uint64_t kNoteRetryPauseMs = 10;
// How often the service looks over the shared sections that other processes can write.
const uint64_t kRepairPeriodMs = 100;

#define VX_RESULT(method) ErrInfo(method, kSource, __LINE__)

using ComSrvProto::Com2SrvCmd;
using ComSrvProto::Constants;
using ComSrvProto::Srv2ComRsp;
using ExProc::MessageResult;

// How long the tick waits on the area's mutex before it looks at a stop request again: a driver
// whose host hangs in its buffer switch keeps that mutex, and a tick waiting for it without end would
// keep the clock, and so the whole stop, from ever ending.
const unsigned kAreaSliceMs = 20;

// The placement comes down after this long without a hiccup (while no host streams), and, while a
// host streams, rises only when this many hiccups come within this long: a lone one costs its gap.
const int64_t kPlacementQuietSeconds = 30;
const int64_t kHiccupWhileSeconds = 10;
const int kHiccupsToRise = 3;

void SetWord(void* record, size_t n, uint32_t value)
{
    std::memcpy(static_cast<unsigned char*>(record) + 4 * n, &value, sizeof value);
}

const wchar_t* CommandName(uint32_t code)
{
    switch (code) {
    case ComSrvProto::KeepAlive: return L"Nothing";
    case ComSrvProto::Release: return L"Disconnect";
    case ComSrvProto::QueryAudio: return L"QueryAudio";
    case ComSrvProto::QueryNumUnits: return L"QueryNumUnits";
    case ComSrvProto::QueryUnitDescription: return L"QueryUnitDescription";
    case ComSrvProto::QueryUnitRadioFreqs: return L"QueryUnitRadioFreqs";
    case ComSrvProto::SetUnitRadioFreqs: return L"SetUnitRadioFreqs";
    case ComSrvProto::QueryUnitRadioQuality: return L"QueryUnitRadioQuality";
    case ComSrvProto::StreamState: return L"StreamState";
    default: return nullptr;
    }
}

std::shared_ptr<IBrainUnit> MakeServiceUnit(ServiceBodyAndBrain& brain, uint64_t index);

}  // namespace

ServiceBodyAndBrain::ServiceBodyAndBrain(std::shared_ptr<IDebugLog> log, bool globalNames, ServiceOptions options)
    : log_(std::move(log)),
      globalNames_(globalNames),
      counterFreq_(static_cast<uint64_t>(os::QpcFrequency())),
      sessions_(log_),
      options_(std::move(options))
{
    Write(L"Create 'ServiceBodyAndBrain' object");
    if (options_.settingsPath.empty())
        options_.settingsPath = GetModuleName(true, true, ::GetModuleHandleW(nullptr)) + L".json";
    if (options_.xchgName.empty())
        options_.xchgName = Constants::XchgBufferName(globalNames_);
    if (options_.asioName.empty())
        options_.asioName = Constants::AsioBufferName(globalNames_);
    if (!options_.makeUnit)
        options_.makeUnit = MakeServiceUnit;
    // Failures only reach the debug log: the service runs with what it has and leaves a complete
    // file behind for the next start.
    fileListedNoUnits_ = SettingsFileListsNoUnits(options_.settingsPath);
    {
        ErrInfo read = settings_.FromFile(options_.settingsPath);
        settingsRefused_ = !read.IsOk() && !os::IsNotFound(read.Code());
    }  // a refusal reaches the log here, before anything the start does with the defaults
    settings_.ToFile(options_.settingsPath);
}

ServiceBodyAndBrain::~ServiceBodyAndBrain()
{
    Teardown();
    Write(L"Destroy 'ServiceBodyAndBrain' object");
}

void ServiceBodyAndBrain::Write(const std::wstring& line)
{
    if (log_)
        log_->Write(line);
}

ErrInfo ServiceBodyAndBrain::SetupStart()
{
    Teardown();
    Write(L"Setup and start 'ServiceBodyAndBrain' object");
    try {
        return SetupSteps();
    } catch (...) {
        Teardown();
        return VX_RESULT("vx418srv::ServiceBodyAndBrain::SetupStart").SetError(L"Cannot create service; internal error #1");
    }
}

ErrInfo ServiceBodyAndBrain::SetupSteps()
{
    const char* const method = "vx418srv::ServiceBodyAndBrain::SetupStart";
    recordChannels_ = 2 * settings_.GetTotalInputs();
    playbackChannels_ = 2 * settings_.GetTotalOutputs();
    blockIndex_ = 0;
    lastBlock_ = -1;
    {
        Network::PlacementTuner::Limits limits;
        limits.base = VxUnit::kBasePlacement;
        limits.ceiling = limits.base + settings_.ExtraPlacementBlocks(blockSamples_);
        const int64_t blocksPerSecond = std::max<int64_t>(settings_.SampleFreq / blockSamples_, 1);
        limits.quietTakes = kPlacementQuietSeconds * blocksPerSecond;
        limits.hiccupTakes = kHiccupWhileSeconds * blocksPerSecond;
        limits.hiccupsToRise = kHiccupsToRise;
        placement_.Reset(limits);
        placementTarget_ = placement_.Target();
    }
    holding_ = false;
    figurePhase_ = 0;
    halfRecordDelay_ = 0;
    halfSamples_ = blockSamples_ * blocksPerHalf_;
    blockBytes_ = blockSamples_ * 4;
    halfBytesPerChannel_ = halfSamples_ * 4;

    area_.reset(new AsioSharedBuffer(options_.asioName.c_str(), Constants::SectionSddl()));
    if (!area_->Create(halfSamples_, recordChannels_, playbackChannels_)) {
        const uint32_t code = area_->LastError();
        return VX_RESULT(method).SetError(code, L"Cannot create ASIO buffer");
    }
    mailbox_.reset(new AsioSrv2ComXchange(
        options_.xchgName.c_str(),
        [this](const Random::UUID& sender, const Com2SrvCmd& request, Srv2ComRsp& response) {
            return HandleCommand(sender, request, response);
        },
        Constants::SectionSddl()));
    if (!mailbox_->Create()) {
        const uint32_t code = mailbox_->LastError();
        return VX_RESULT(method).SetError(code, L"Cannot create message buffer");
    }
    Write(L"Service addressing info: Address = " + IdText(mailbox_->Id()));

    if (settings_.units.empty()) {
        Teardown();
        // A fresh installation ends here: its settings file was just written with no unit.
        if (settingsRefused_ && !fileListedNoUnits_)
            return VX_RESULT(method).SetError(L"Settings file refused, so no unit is defined: mend the copy kept beside " +
                                              options_.settingsPath + L" (see the reason above) and put it in its place");
        // A refused file was replaced by the defaults, which list none: the user's own settings are
        // in the copy, whichever start refused them.
        std::wstring text = L"No units defined: add a unit to " + options_.settingsPath;
        const std::wstring copy = Network::NewestRefusedSettingsCopy(options_.settingsPath);
        if (!copy.empty())
            text += L", or mend the settings refused at an earlier start, kept as " + copy + L", and put them in its place";
        return VX_RESULT(method).SetError(text);
    }
    // A mistyped model name would otherwise give a card without this unit's channels and no word why.
    bool anyKnown = false;
    for (const UnitSettings& unit : settings_.units) {
        if (unit.GetInputs() == 0 && unit.GetOutputs() == 0)
            Write(L"unknown unit type \"" + unit.UnitType + L"\" of unit \"" + unit.UnitId + L"\": no channels");
        else
            anyKnown = true;
    }
    // Without one, hosts would find a running card with no channel at all.
    if (!anyKnown) {
        Teardown();
        return VX_RESULT(method).SetError(std::wstring(L"No unit of a known type (") + Network::kUnitTypeVX207 + L", " +
                                          Network::kUnitTypeVX512 + L"): mend the types named above in " +
                                          options_.settingsPath);
    }
    units_.clear();
    for (size_t i = 0; i < settings_.units.size(); ++i) {
        std::shared_ptr<IBrainUnit> unit = options_.makeUnit(*this, i);
        if (!unit) {
            Teardown();
            return VX_RESULT(method).SetError(L"Can not create objects");
        }
        ErrInfo init = unit->Init(settings_, settings_.units[i]);
        if (!init.IsOk()) {
            Teardown();
            return init;
        }
        units_.push_back(unit);
    }

    syncManager_.reset(Network::CreateSyncManager(L"SyncManager"));
    ErrInfo freq = syncManager_->SetSyncFreq(settings_.SampleFreq, blockSamples_);
    if (!freq.IsOk()) {
        Teardown();
        return freq;
    }
    if (!area_ || !area_->IsOpen() || !mailbox_ || !mailbox_->IsOpen()) {
        Teardown();
        return VX_RESULT(method).SetError(L"Cannot create service; internal error #2");
    }
    Write(L"Service is about to start: SF = " + std::to_wstring(settings_.SampleFreq) + L" Hz, HalfBuffer = " +
          std::to_wstring(halfSamples_) + L" samples, Channels = " + std::to_wstring(recordChannels_) + L" / " +
          std::to_wstring(playbackChannels_) + L" record/playback");
    BuildChannelPointers();
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_.clear();
    }
    outbox_.clear();
    for (auto& unit : units_) {
        ErrInfo start = unit->Start();
        if (!start.IsOk()) {
            Teardown();
            // The log names the address and port; the user needs the key that moves them.
            Network::AddBindRemedy(
                start,
                Network::BasePortAdvice(options_.settingsPath, settings_.BasePort, Network::PortCount(settings_.units),
                                        L"the"),
                L"ServiceAddr " + settings_.ServiceAddr + L" is not an address of this PC: set it in " +
                    options_.settingsPath + L" to the PC's address on the units' network");
            return start;
        }
    }
    mailbox_->SetAcceptNullTarget(true);
    startTime_ = os::QpcNow();
    // A driver asks again until its dead time-out before it gives the service up (and its host is
    // reset): its session lives that long without a request, and a little longer, so that the
    // driver's last tries still find it. A host that is gone is still forgotten within seconds.
    const uint64_t halfTicks =
        settings_.SampleFreq ? uint64_t(MulDiv64(halfSamples_, int64_t(counterFreq_), settings_.SampleFreq)) : 0;
    sessions_.SetThreshold(std::max<uint64_t>(os::QpcTicksFromMs(Constants::DeadTimeoutMs()),
                                              Constants::DeadTimeoutHalfBuffers() * halfTicks) +
                           os::QpcTicksFromMs(Constants::SessionTimeoutMs()));
    nextDeadCheck_ = os::QpcNow() + os::QpcTicksFromMs(Constants::SessionTimeoutMs() / 3);
    lastPassStart_ = 0;
    stopping_ = false;
    syncManager_->AddTarget(this);
    if (options_.startClock) {
        ErrInfo start = syncManager_->Start();
        if (!start.IsOk()) {
            Teardown();
            return start;
        }
    }
    return VX_RESULT(method);
}

ErrInfo ServiceBodyAndBrain::RunJobQuant()
{
    const char* const method = "vx418srv::ServiceBodyAndBrain::RunJobQuant";
    if (!mailbox_) {
        ::Sleep(1);
        return VX_RESULT(method);
    }
    // Drivers are heard only while the loop listens: a pass far longer than usual (a starved
    // service on a loaded machine) must not make them look silent. Each pass ages the sessions by
    // at most a fifth of their time-out, so a driver that really went quiet is still found, only
    // later when the passes are that long.
    const uint64_t passStart = os::QpcNow();
    const uint64_t usualPass = os::QpcTicksFromMs(Constants::SessionTimeoutMs() / 5);
    if (lastPassStart_ != 0 && passStart - lastPassStart_ > usualPass)
        sessions_.Excuse(passStart - lastPassStart_ - usualPass);
    lastPassStart_ = passStart;
    unsigned wait = mailbox_->GetRequestEvent().Wait(1);
    const uint64_t burstEnd = os::QpcDeadlineMs(kRequestBurstMs);
    // A driver's next request comes one round trip after the answer, which a busy machine
    // stretches to several milliseconds: the burst waits for it as long as the burst lasts.
    uint64_t now = 0;
    while (wait == os::NamedEvent::Signalled && mailbox_->ProcessMessage() && (now = os::QpcNow()) < burstEnd) {
        const uint64_t leftMs = std::max<uint64_t>(os::QpcTicksToMs(burstEnd - now), 1);
        wait = mailbox_->GetRequestEvent().Wait(static_cast<unsigned>(leftMs));
    }
    if (wait != os::NamedEvent::TimedOut && wait != os::NamedEvent::Signalled)
        return VX_RESULT(method).SetError(L"Service internal error #3");
    // By the clock, not by a count of quiet passes: a pass runs every unit's quantum, and with many
    // units on a busy machine a hundred passes take many seconds.
    now = os::QpcNow();
    if (now >= nextDeadCheck_) {
        nextDeadCheck_ = now + os::QpcTicksFromMs(std::max<uint32_t>(Constants::SessionTimeoutMs() / 3, 1));
        sessions_.CheckDead(
            [this](const Random::UUID& address, uint64_t index, const std::wstring& text) {
                TracePeer(address, index, text, nullptr);
                UpdateHolding();
            },
            [this](const Random::UUID& address) {
                return mailbox_ && mailbox_->PartyPresence(address) == ExProc::InterprocessMessageBuffer::Presence::Gone;
            });
    }
    // A note its driver has answered keeps the slot until it is collected.
    DeliverNotifications();
    for (auto& unit : units_)
        unit->RunQuant();
    DeliverNotifications();
    RepairSharedMemory();
    return VX_RESULT(method);
}

void ServiceBodyAndBrain::DeliverNotifications()
{
    if (outbox_.empty())
        return;
    if (!mailbox_) {
        outbox_.clear();
        return;
    }
    uint64_t now = os::QpcNow();
    const uint64_t lifeTicks = os::QpcTicksFromMs(Constants::RequestTimeoutMs());
    // The post in the slot first: nothing else can be posted while it is there.
    auto inSlot = std::find_if(outbox_.begin(), outbox_.end(), [](const Note& n) { return n.messageId != 0; });
    if (inSlot != outbox_.end()) {
        ComSrvProto::Com2SrvRsp answer;
        const MessageResult r =
            mailbox_->Collect(inSlot->messageId, reinterpret_cast<unsigned char*>(&answer) + 4, sizeof answer - 4,
                              now - inSlot->postedAt >= lifeTicks);
        if (r == MessageResult::Pending)
            return;
        inSlot->messageId = 0;
        if (r == MessageResult::Lost || r == MessageResult::WaitFailed) {
            inSlot->nextPostAt = now + os::QpcTicksFromMs(kNoteRetryPauseMs);
            if (inSlot->newer)
                SayReplaced(*inSlot);
            inSlot->newer = false;
        } else if (inSlot->newer) {
            inSlot->newer = false;  // taken; the newest report goes after it
        } else {
            outbox_.erase(inSlot);  // taken (whatever the driver's handler answered)
        }
    }
    // What the hosts no longer wait for is given up, said once; a note for a driver that has left
    // goes without a word (its session's end is in the log).
    for (auto it = outbox_.begin(); it != outbox_.end();) {
        const bool asking = StillAsking(it->session, it->target);
        if (asking && now < it->giveUpAt) {
            ++it;
            continue;
        }
        if (asking)
            Write(L"Radio-quality report of unit " + std::to_wstring(it->unit) + L" for session " +
                  std::to_wstring(it->session) + L" given up after " +
                  std::to_wstring(os::QpcTicksToMs(now - it->queuedAt)) + L" ms: " +
                  (it->posts ? L"not taken by its driver in " + std::to_wstring(it->posts) + L" posts"
                             : std::wstring(L"the mailbox stayed busy")));
        it = outbox_.erase(it);
    }
    // One post at a time, the oldest note whose turn it is.
    now = os::QpcNow();
    for (auto it = outbox_.begin(); it != outbox_.end(); ++it) {
        if (now < it->nextPostAt)
            continue;
        uint64_t id = 0;
        const MessageResult posted = mailbox_->TryPostForAnswer(
            it->target, ComSrvProto::NotifyUnitRadioQuality, reinterpret_cast<const unsigned char*>(&it->cmd) + 4,
            sizeof it->cmd - 4, sizeof(ComSrvProto::Com2SrvRsp) - 4, id);
        if (posted == MessageResult::Ok) {
            it->messageId = id;
            it->postedAt = now;
            it->newer = false;
            ++it->posts;
        } else if (posted != MessageResult::TimedOut) {
            // The mailbox itself refused: no later pass does better.
            Write(L"Radio-quality report of unit " + std::to_wstring(it->unit) + L" for session " +
                  std::to_wstring(it->session) + L" given up: the mailbox refused it (" +
                  std::to_wstring(static_cast<int>(posted)) + L")");
            outbox_.erase(it);
        }
        return;  // the slot is taken either way
    }
}

void ServiceBodyAndBrain::SayReplaced(const Note& note)
{
    // Every report for a driver that asked ends in the log or with the driver: this one gave way.
    Write(L"Radio-quality report of unit " + std::to_wstring(note.unit) + L" for session " +
          std::to_wstring(note.session) + L" replaced by a newer one before its driver took it");
}

void ServiceBodyAndBrain::RepairSharedMemory()
{
    const uint64_t now = os::QpcNow();
    if (now < nextRepairCheck_)
        return;
    nextRepairCheck_ = now + os::QpcTicksFromMs(kRepairPeriodMs);
    // The sections are writable by every interactive user: a crashed or broken host can leave
    // bytes there that would lock every driver out until the service restarts.
    std::wstring what;
    if (mailbox_ && mailbox_->Repair())
        what += L" mailbox";
    if (area_ && area_->Repair())
        what += L" audio area";
    if (!what.empty())
        Write(L"Shared memory written over by another process, restored:" + what);
}

ErrInfo ServiceBodyAndBrain::StopCleanup()
{
    const uint64_t elapsed = os::QpcNow() - startTime_;
    uint64_t switches = 0, blocks = 0, samples = 0;
    if (area_) {
        switches = area_->GetSwitchCount();
        blocks = blocksPerHalf_ * switches;
        samples = blockSamples_ * blocks;
    }
    Teardown();
    Write(L"Stop and cleanup 'ServiceBodyAndBrain' object");
    if (startTime_ != 0 && elapsed != 0 && samples != 0) {
        const uint64_t millis = static_cast<uint64_t>(
            MulDiv64(static_cast<int64_t>(elapsed), 1000, static_cast<int64_t>(counterFreq_)));
        const uint64_t rate = static_cast<uint64_t>(
            MulDiv64(static_cast<int64_t>(counterFreq_), static_cast<int64_t>(samples), static_cast<int64_t>(elapsed)));
        std::wstring fraction = std::to_wstring(millis % 1000);
        fraction.insert(0, 3 - fraction.size(), L'0');
        Write(L"Running time " + std::to_wstring(millis / 1000) + L"." + fraction + L" seconds; frequency is " +
              std::to_wstring(rate) + L" Hertz; " + std::to_wstring(switches) + L" ASIO buffer switches; " +
              std::to_wstring(blocks) + L" passed RTP blocks.");
    }
    return VX_RESULT("vx418srv::ServiceBodyAndBrain::StopCleanup");
}

void ServiceBodyAndBrain::Teardown()
{
    stopping_ = true;
    if (syncManager_)
        syncManager_->Stop();
    for (auto& unit : units_)
        unit->DestroyObjects();
    units_.clear();
    syncManager_.reset();
    if (area_) {
        // The clock and the units have stopped: no tick reads the tables any more, so a driver
        // that keeps the mutex delays their release by one slice, not for ever.
        os::NamedMutexLock lock(area_->Lock(), kAreaSliceMs);
        for (int h = 0; h < 2; ++h) {
            recordTable_[h].clear();
            playbackTable_[h].clear();
        }
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_.clear();
    }
    outbox_.clear();
    if (area_) {
        area_->Close();
        area_.reset();
    }
    if (mailbox_) {
        mailbox_->Close();
        mailbox_.reset();
    }
}

void ServiceBodyAndBrain::BuildChannelPointers()
{
    for (unsigned h = 0; h < 2; ++h) {
        recordTable_[h].assign(blocksPerHalf_, std::vector<float*>());
        playbackTable_[h].assign(blocksPerHalf_, std::vector<float*>());
        float* recordBase = area_->GetRecordHalf(h);
        float* playbackBase = area_->GetPlaybackHalf(h);
        for (uint32_t b = 0; b < blocksPerHalf_; ++b) {
            recordTable_[h][b].resize(recordChannels_);
            playbackTable_[h][b].resize(playbackChannels_);
            for (uint32_t k = 0; k < recordChannels_; ++k)
                recordTable_[h][b][k] = recordBase + size_t(k) * halfSamples_ + size_t(b) * blockSamples_;
            for (uint32_t k = 0; k < playbackChannels_; ++k)
                playbackTable_[h][b][k] = playbackBase + size_t(k) * halfSamples_ + size_t(b) * blockSamples_;
        }
    }
}

namespace {

// Fills scratch with n pointers, the unit's own channels from table[first, first + own); channels
// beyond its own (a unit that claims more than the area was made for) get spare blocks, so such a
// unit neither writes into another unit's channels nor past the area.
void FillScratch(std::vector<float*>& scratch, const std::vector<float*>& table, size_t first, size_t own,
                 size_t n, std::vector<float>& spare, size_t blockSamples)
{
    scratch.resize(n);
    auto isOwn = [&](size_t i) { return i < own && first + i < table.size(); };
    size_t spares = 0;
    for (size_t i = 0; i < n; ++i)
        spares += !isOwn(i);
    if (spares && spare.size() < spares * blockSamples)
        spare.resize(spares * blockSamples);
    size_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        if (isOwn(i)) {
            scratch[i] = table[first + i];
        } else {
            scratch[i] = &spare[next * blockSamples];
            std::fill(scratch[i], scratch[i] + blockSamples, 0.0f);
            ++next;
        }
    }
}

}  // namespace

void ServiceBodyAndBrain::OnSync(Network::ISyncSource* source, int64_t timestamp, uint32_t rate)
{
    if (!area_ || !syncManager_)
        return;
    if (source != static_cast<Network::ISyncSource*>(syncManager_.get())) {
        // A unit's clock notice: only the first unit's clock paces the card.
        if (!units_.empty() && source && source == units_[0]->ClockSource())
            syncManager_->OnSync(source, timestamp, rate);
        return;
    }
    os::NamedMutexLock lock(area_->Lock(), kAreaSliceMs, stopping_);
    if (!lock.Held())
        return;
    const int64_t block = timestamp >= 0 ? timestamp / blockSamples_ : 0;
    if (lastBlock_ >= 0 && block > lastBlock_ + 1)
        PassOver(static_cast<uint64_t>(block - lastBlock_ - 1));
    lastBlock_ = std::max(block, lastBlock_ + 1);
    const Network::TakeTime at{lastBlock_, syncManager_->GetTickDue()};
    const unsigned h = area_->GetOwnHalf();
    if (recordTable_[h].size() <= blockIndex_ || playbackTable_[h].size() <= blockIndex_)
        return;  // no pointers: torn down, or not built yet
    const std::vector<float*>& record = recordTable_[h][blockIndex_];
    const std::vector<float*>& playback = playbackTable_[h][blockIndex_];
    size_t rc = 0, pc = 0;
    int64_t late = 0;
    double behind = 0;
    int32_t latestPhase = -1;
    for (size_t i = 0; i < units_.size(); ++i) {
        IBrainUnit& unit = *units_[i];
        // The area was laid out from the settings: each unit's share stays where it was put.
        const UnitSettings* laidOut = i < settings_.units.size() ? &settings_.units[i] : nullptr;
        const size_t ownRecord = laidOut ? 2 * size_t(laidOut->GetInputs()) : 0;
        const size_t ownPlayback = laidOut ? 2 * size_t(laidOut->GetOutputs()) : 0;
        FillScratch(recordScratch_, record, rc, ownRecord, 2 * size_t(unit.GetInputs()), spareRecord_,
                    blockSamples_);
        rc += ownRecord;
        FillScratch(playbackScratch_, playback, pc, ownPlayback, 2 * size_t(unit.GetOutputs()), sparePlayback_,
                    blockSamples_);
        pc += ownPlayback;
        unit.ExchangeBlock(recordScratch_, playbackScratch_, at);
        const Network::StreamNeed need = unit.TakeNeed();
        late = std::max(late, need.lateBlocks);
        behind = std::max(behind, need.mostBehindBlocks);
        latestPhase = std::max(latestPhase, unit.GetPhase());
    }
    // One placement for every unit: all inputs wait alike, are told one latency and stay in time
    // with each other. A change takes effect at the next block of every unit.
    bool moved = placement_.SetHolding(holding_.load(std::memory_order_relaxed));
    moved = placement_.OnTake(late, behind) || moved;
    if (moved) {
        placementTarget_ = placement_.Target();
        for (const auto& unit : units_)
            unit->SetPlacement(static_cast<uint32_t>(placement_.Target()));
    }
    // The part of a block where the takes fall after the units' packets: the oldest unit's, so that
    // the figure is the age of the oldest audio and every other unit's lies within a block younger.
    // A new figure only with a new placement, or by more than a quarter of a block while no host
    // streams, so that the hosts are not told every sample it wanders.
    if (latestPhase >= 0) {
        const uint32_t phase = static_cast<uint32_t>(latestPhase);
        const uint32_t apart = phase > figurePhase_ ? phase - figurePhase_ : figurePhase_ - phase;
        if (moved || (!placement_.IsHolding() && apart > blockSamples_ / 4))
            figurePhase_ = phase;
    }
    if (blockIndex_ == 0)
        halfRecordDelay_ = RecordDelay();
    ++blockIndex_;
    if (blockIndex_ == 1)
        area_->ResetSwitchEvent();
    if (blockIndex_ >= blocksPerHalf_) {
        DurationReporter duration(L"BufferSwitch");
        blockIndex_ = 0;
        // The figure of the audio this half begins with.
        area_->SetRecordDelay(halfRecordDelay_);
        area_->SwitchHalf();
    }
}

void ServiceBodyAndBrain::UpdateHolding()
{
    holding_ = sessions_.AnyStreaming();
}

uint32_t ServiceBodyAndBrain::RecordDelay() const
{
    // The drivers count the card's two halves: the one a host gets, and the base placement's
    // blocks (five, a half) from a packet's arrival on time to its take. Beyond that, the
    // placement's other blocks and where in a block the takes fall after the units' packets.
    const int64_t beyond = placement_.Target() - static_cast<int64_t>(VxUnit::kBasePlacement);
    return static_cast<uint32_t>(std::max<int64_t>(beyond, 0)) * blockSamples_ + figurePhase_;
}

void ServiceBodyAndBrain::PassOver(uint64_t blocks)
{
    for (const auto& unit : units_)
        unit->SkipBlocks(blocks);
    // The blocks of the half being filled that were passed over stay silent; the halves passed
    // over whole are switched at once, silent too. A hold-up this long (more than the clock's
    // catch-up) always ends beyond the half it began in, so the half the drivers get next is one
    // of those: silence in its place, never audio as old as the hold-up.
    const uint64_t total = blockIndex_ + blocks;
    const uint64_t switches = total / blocksPerHalf_;
    blockIndex_ = static_cast<uint32_t>(total % blocksPerHalf_);
    if (switches > 0) {
        halfRecordDelay_ = RecordDelay();
        area_->SetRecordDelay(halfRecordDelay_);
        area_->SwitchHalves(switches);
    }
}

bool ServiceBodyAndBrain::IsKnownClsid(const uint8_t (&clsid)[16])
{
    GUID id;
    std::memcpy(&id, clsid, sizeof id);
    return ComSrvProto::IsAcceptedClassId(id);
}

void ServiceBodyAndBrain::TracePeer(const Random::UUID& peer, uint64_t session, const std::wstring& text,
                                    const uint8_t* clsid)
{
    std::wstring line = L"Peer [" + IdText(peer) + L"] Session [" + std::to_wstring(session) + L"] : " + text;
    if (clsid) {
        uint8_t bytes[16];
        std::memcpy(bytes, clsid, sizeof bytes);
        line += L" clsid [" + IdText(bytes) + L"]";
    }
    Write(line);
}

ExProc::MessageResult ServiceBodyAndBrain::HandleCommand(const Random::UUID& sender, const Com2SrvCmd& request,
                                                         Srv2ComRsp& response)
{
    // Called from the mailbox while it holds the lock that every driver waits for: nothing may
    // escape into it.
    uint32_t session = 0;
    std::memcpy(&session, reinterpret_cast<const unsigned char*>(&request) + 4, sizeof session);
    try {
        return Command(sender, request, response);
    } catch (...) {
        SetWord(&response, 0, ComSrvProto::StatusRefused);
        SetWord(&response, 1, session);
        return MessageResult::Rejected;
    }
}

ExProc::MessageResult ServiceBodyAndBrain::Command(const Random::UUID& sender, const Com2SrvCmd& request,
                                                   Srv2ComRsp& response)
{
    // Request and response lie over the same bytes: every request field is read before the
    // first write.
    const uint32_t code = request.Code;
    const uint32_t s = request.Session;
    const uint32_t u = request.Unit;
    const uint32_t count = request.Count;
    int32_t freqs[ComSrvProto::MaxFreqs];
    std::memcpy(freqs, request.Freqs, sizeof freqs);
    uint8_t clsid[16];
    std::memcpy(clsid, reinterpret_cast<const unsigned char*>(&request) + 4, sizeof clsid);

    auto refuse = [&response](uint32_t session) {
        SetWord(&response, 0, ComSrvProto::StatusRefused);
        SetWord(&response, 1, session);
        return MessageResult::Rejected;
    };
    auto done = [&response](uint32_t session) {
        SetWord(&response, 0, ComSrvProto::StatusDone);
        SetWord(&response, 1, session);
        return MessageResult::Ok;
    };

    if (code == ComSrvProto::Connect) {
        if (!IsKnownClsid(clsid)) {
            TracePeer(sender, 0, L"wrong clsid", clsid);
            SetWord(&response, 0, ComSrvProto::StatusRefused);
            return MessageResult::Rejected;
        }
        const bool signedPresence =
            mailbox_ && mailbox_->PartyPresence(sender) == ExProc::InterprocessMessageBuffer::Presence::Present;
        const uint64_t index = sessions_.AddSession(clsid, sender, signedPresence);
        if (index == SessionTable::kNoSession) {
            TracePeer(sender, 0, L"Connect refused: no free session", clsid);
            SetWord(&response, 0, ComSrvProto::StatusRefused);
            return MessageResult::Rejected;
        }
        TracePeer(sender, index, L"Connect OK", clsid);
        done(static_cast<uint32_t>(index));
        ComSrvProto::ConnectBody body;
        std::memcpy(body.ServiceId, mailbox_ ? mailbox_->Id().bytes : Random::UUID().bytes, sizeof body.ServiceId);
        ComSrvProto::SetBody(response, body);
        return MessageResult::Ok;
    }
    const wchar_t* name = CommandName(code);
    if (!name)
        return MessageResult::Ok;  // not a command: nothing read, written or traced

    if (!sessions_.CheckSession(sender, s)) {
        TracePeer(sender, s, std::wstring(name) + L" - Wrong Addr (Ignored)", nullptr);
        return refuse(s);
    }
    if (code == ComSrvProto::Release) {
        sessions_.ReleaseSession(s);
        TracePeer(sender, s, name, nullptr);
        UpdateHolding();
        return done(s);
    }
    sessions_.Touch(s);
    if (code == ComSrvProto::KeepAlive)
        return done(s);
    if (code == ComSrvProto::StreamState) {
        // Said again with the keep-alives: traced when it changes.
        const bool streaming = u != 0;
        if (sessions_.SetStreaming(s, streaming))
            TracePeer(sender, s, streaming ? L"StreamState: streaming" : L"StreamState: stopped", nullptr);
        UpdateHolding();
        ComSrvProto::StreamStateBody body;
        body.Known = ComSrvProto::kStreamStateKnown;
        body.RecordDelaySamples = area_ ? area_->GetRecordDelay() : 0;
        done(s);
        ComSrvProto::SetBody(response, body);
        return MessageResult::Ok;
    }
    TracePeer(sender, s, name, nullptr);

    if (code == ComSrvProto::QueryAudio) {
        ComSrvProto::AudioBody body;
        body.SampleRate = settings_.SampleFreq;
        body.HalfBufferSamples = halfSamples_;
        body.PlaybackChannels = playbackChannels_;
        body.RecordChannels = recordChannels_;
        body.NumUnits = static_cast<uint32_t>(units_.size());
        done(s);
        ComSrvProto::SetBody(response, body);
        return MessageResult::Ok;
    }
    if (code == ComSrvProto::QueryNumUnits) {
        ComSrvProto::NumUnitsBody body;
        body.NumUnits = static_cast<uint32_t>(units_.size());
        done(s);
        ComSrvProto::SetBody(response, body);
        return MessageResult::Ok;
    }

    // The unit commands.
    if (u >= units_.size() || u >= settings_.units.size()) {
        if (code == ComSrvProto::QueryUnitRadioFreqs)
            ComSrvProto::SetBody(response, ComSrvProto::RadioFreqsBody());
        return refuse(s);
    }
    IBrainUnit& unit = *units_[u];
    const UnitSettings& unitSettings = settings_.units[u];
    switch (code) {
    case ComSrvProto::QueryUnitDescription: {
        ComSrvProto::UnitDescription body;
        ComSrvProto::PutText(body.UnitType, ToUtf8(unitSettings.UnitType));
        ComSrvProto::PutText(body.UnitId, ToUtf8(unitSettings.UnitId));
        body.Connected = unit.GetBodyState() == 2 ? 1 : 0;
        body.RecordChannels = 2 * unitSettings.GetInputs();
        body.PlaybackChannels = 2 * unitSettings.GetOutputs();
        done(s);
        ComSrvProto::SetBody(response, body);
        return MessageResult::Ok;
    }
    case ComSrvProto::QueryUnitRadioFreqs: {
        std::vector<int32_t> list;
        ErrInfo got = unit.GetFmFreq(list);
        ComSrvProto::RadioFreqsBody body = ComSrvProto::RadioFreqsBody();
        if (!got.IsOk()) {
            ComSrvProto::SetBody(response, body);
            return refuse(s);
        }
        body.Count = static_cast<uint32_t>(std::min<size_t>(list.size(), ComSrvProto::MaxFreqs));
        std::copy(list.begin(), list.begin() + body.Count, body.Freqs);
        done(s);
        ComSrvProto::SetBody(response, body);
        return MessageResult::Ok;
    }
    case ComSrvProto::SetUnitRadioFreqs: {
        const uint32_t n = std::min<uint32_t>(count, ComSrvProto::MaxFreqs);
        std::vector<int32_t> list(freqs, freqs + n);
        ErrInfo set = unit.SetFmFreq(list);
        return set.IsOk() ? done(s) : refuse(s);
    }
    case ComSrvProto::QueryUnitRadioQuality: {
        ErrInfo asked = unit.RequestFmQuality();
        ComSrvProto::RadioQualityBody body;
        if (!asked.IsOk()) {
            body.Requested = 0;
            ComSrvProto::SetBody(response, body);
            return refuse(s);
        }
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            // Askers whose driver has left give way; a session that asks again is listed once.
            std::vector<PendingQuality>& askers = pending_[u];
            askers.erase(std::remove_if(askers.begin(), askers.end(),
                                        [&](const PendingQuality& p) {
                                            return p.session == s || !StillAsking(p.session, p.asker);
                                        }),
                         askers.end());
            askers.push_back(PendingQuality{s, sender, os::QpcNow()});
        }
        body.Requested = 1;
        done(s);
        ComSrvProto::SetBody(response, body);
        return MessageResult::Ok;
    }
    default:
        return done(s);
    }
}

void ServiceBodyAndBrain::OnUnitRadioQuality(uint64_t unit, const Network::JsonMsgFmQuality& report)
{
    std::vector<PendingQuality> askers;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        auto it = pending_.find(unit);
        if (it == pending_.end())
            return;
        askers.swap(it->second);
        pending_.erase(it);
    }
    for (const PendingQuality& pending : askers)
        if (StillAsking(pending.session, pending.asker))
            NotifyUnitRadioQuality(pending.session, unit, report, pending.askedAt);
}

bool ServiceBodyAndBrain::StillAsking(uint64_t session, const Random::UUID& asker) const
{
    const Session* slot = sessions_.GetSession(session);
    return slot && slot->LastAct != 0 && slot->Address == asker;
}

bool ServiceBodyAndBrain::NotifyUnitRadioQuality(uint64_t session, uint64_t unit,
                                                 const Network::JsonMsgFmQuality& report, uint64_t askedAt)
{
    Write(L"Send 'NotifyUnitRadioQuality' message to ASIO driver");
    if (unit >= units_.size() || !mailbox_)
        return false;
    ComSrvProto::Srv2ComCmd cmd = ComSrvProto::Srv2ComCmd();
    cmd.Code = ComSrvProto::NotifyUnitRadioQuality;
    cmd.Session = static_cast<uint32_t>(session);
    cmd.Unit = static_cast<uint32_t>(unit);
    cmd.Count = static_cast<uint32_t>(std::min<size_t>(report.rssi.size(), UINT32_MAX));
    auto at = [](const std::vector<int32_t>& list, size_t i) { return i < list.size() ? list[i] : 0; };
    for (size_t i = 0; i < ComSrvProto::MaxFreqs; ++i) {
        cmd.Quality[i].Rssi = at(report.rssi, i);
        cmd.Quality[i].Snr = at(report.snr, i);
        cmd.Quality[i].Multipath = at(report.multipath, i);
        cmd.Quality[i].Pilot = at(report.pilot, i);
    }
    const Session* slot = sessions_.GetSession(session);
    if (!slot)
        return false;
    // The host waits for its report from its request on; a report that comes later than that
    // still gets one whole post (the driver keeps it for the host's next look).
    const uint64_t now = os::QpcNow();
    const uint64_t giveUpAt =
        std::max((askedAt ? askedAt : now) + os::QpcTicksFromMs(Constants::RadioQualityWaitMs()),
                 now + os::QpcTicksFromMs(Constants::RequestTimeoutMs()));
    auto same = std::find_if(outbox_.begin(), outbox_.end(), [&](const Note& n) {
        return n.session == session && n.unit == unit && n.target == slot->Address;
    });
    if (same != outbox_.end()) {
        // The session asked again before it took the last one: it gets the newest. The post in
        // the slot, if taken, is followed by the newest; not taken, it is replaced.
        same->cmd = cmd;
        same->giveUpAt = std::max(same->giveUpAt, giveUpAt);
        if (same->messageId != 0)
            same->newer = true;
        else
            SayReplaced(*same);
    } else {
        Note note = Note();
        note.session = session;
        note.unit = unit;
        note.target = slot->Address;
        note.queuedAt = now;
        note.giveUpAt = giveUpAt;
        note.cmd = cmd;
        outbox_.push_back(note);
    }
    DeliverNotifications();
    return true;
}

namespace {

// A VxUnit behind the core's face. It stands in for the core towards the unit too, so that the
// unit's reports reach the core that made it.
class ServiceUnit : public IBrainUnit, private IUnitBrain
{
public:
    ServiceUnit(ServiceBodyAndBrain& brain, uint64_t index) : brain_(brain), unit_(this, index) {}

    ErrInfo Init(const BrainSettings& settings, const UnitSettings& unit) override
    {
        return unit_.Init(settings, unit, &brain_, &brain_.Discovery());
    }
    ErrInfo Start() override { return unit_.Start(); }
    void RunQuant() override { unit_.RunQuant(); }
    void DestroyObjects() override { unit_.DestroyObjects(); }
    uint32_t GetInputs() override { return unit_.GetInputs(); }
    uint32_t GetOutputs() override { return unit_.GetOutputs(); }
    uint32_t GetBodyState() override { return unit_.GetBodyState(); }
    void ExchangeBlock(const std::vector<float*>& record, const std::vector<float*>& playback,
                       const Network::TakeTime& at) override
    {
        unit_.ExchangeBlock(record, playback, at);
    }
    void SkipBlocks(uint64_t blocks) override { unit_.SkipBlocks(blocks); }
    ErrInfo GetFmFreq(std::vector<int32_t>& freqs) override { return unit_.GetFmFreq(freqs); }
    ErrInfo SetFmFreq(const std::vector<int32_t>& freqs) override { return unit_.SetFmFreq(freqs); }
    ErrInfo RequestFmQuality() override { return unit_.RequestFmQuality(); }
    const Network::ISyncSource* ClockSource() override { return &unit_; }
    Network::StreamNeed TakeNeed() override { return unit_.TakeNeed(); }
    void SetPlacement(uint32_t blocks) override { unit_.SetPlacement(blocks); }
    int32_t GetPhase() override { return unit_.GetPhase(); }

private:
    void OnUnitRadioQuality(uint64_t unitIndex, const Network::JsonMsgFmQuality& report) override
    {
        brain_.OnUnitRadioQuality(unitIndex, report);
    }

    ServiceBodyAndBrain& brain_;
    VxUnit unit_;
};

std::shared_ptr<IBrainUnit> MakeServiceUnit(ServiceBodyAndBrain& brain, uint64_t index)
{
    return std::make_shared<ServiceUnit>(brain, index);
}

}  // namespace

}  // namespace vx418srv
