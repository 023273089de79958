// The other process of the named-object tests, built for both architectures. It holds one
// shared-memory object, one event and one mutex, and acts on them as the test's lines tell it.
#include <cstring>
#include <memory>

#include "foundation/namedobjects.h"
#include "foundation/sharedmemory.h"
#include "foundation/tests/peer_process.h"

namespace {

std::string Status(bool ok, uint32_t lastError)
{
    return ok ? "ok" : "err " + std::to_string(lastError);
}

std::wstring ReadName(std::istringstream& args)
{
    std::string name;
    args >> name;
    return name == "-" ? std::wstring() : peer::Widen(name);
}

// A fresh named object from the line's name, created or opened.
template <typename T>
std::string MakeObject(std::unique_ptr<T>& holder, std::istringstream& args, bool create)
{
    holder = std::make_unique<T>(ReadName(args).c_str());
    bool ok = create ? holder->Create(nullptr) : holder->Open();
    return Status(ok, holder->LastError());
}

}  // namespace

int main()
{
    os::SharedMemory mem;
    std::unique_ptr<os::NamedEvent> event;
    std::unique_ptr<os::NamedMutex> mutex;

    std::map<std::string, peer::Handler> handlers = {
        {"mem.create", [&](std::istringstream& a) {
             std::wstring name = ReadName(a);
             uint64_t size = 0;
             a >> size;
             mem.SetName(name.c_str());
             bool ok = mem.Create(size, nullptr);
             return Status(ok, mem.LastError());
         }},
        {"mem.open", [&](std::istringstream& a) {
             mem.SetName(ReadName(a).c_str());
             bool ok = mem.Open();
             return ok ? "ok " + std::to_string(mem.Size()) : Status(false, mem.LastError());
         }},
        {"mem.write", [&](std::istringstream& a) {
             uint64_t offset = 0;
             std::string hex;
             a >> offset >> hex;
             std::vector<unsigned char> bytes = peer::FromHex(hex);
             void* p = mem.Ptr(offset);
             if (!p || offset + bytes.size() > mem.Size())
                 return std::string("err range");
             std::memcpy(p, bytes.data(), bytes.size());
             return std::string("ok");
         }},
        {"mem.read", [&](std::istringstream& a) {
             uint64_t offset = 0, length = 0;
             a >> offset >> length;
             void* p = mem.Ptr(offset);
             if (!p || offset + length > mem.Size())
                 return std::string("err range");
             return peer::ToHex(p, static_cast<size_t>(length));
         }},
        {"raw.read", [&](std::istringstream& a) {
             size_t length = 0;
             std::wstring name = ReadName(a);
             a >> length;
             peer::RawSection raw(name);
             return raw.View() ? peer::ToHex(raw.View(), length) : std::string("err open");
         }},
        {"evt.create", [&](std::istringstream& a) { return MakeObject(event, a, true); }},
        {"evt.open", [&](std::istringstream& a) { return MakeObject(event, a, false); }},
        {"evt.set", [&](std::istringstream&) { event->Set(); return std::string("ok"); }},
        {"evt.reset", [&](std::istringstream&) { event->Reset(); return std::string("ok"); }},
        {"evt.wait", [&](std::istringstream& a) {
             unsigned ms = 0;
             a >> ms;
             return std::to_string(event->Wait(ms));
         }},
        {"mtx.create", [&](std::istringstream& a) { return MakeObject(mutex, a, true); }},
        {"mtx.open", [&](std::istringstream& a) { return MakeObject(mutex, a, false); }},
        {"mtx.lock", [&](std::istringstream&) { return std::string(mutex->Lock() ? "ok" : "err"); }},
        {"mtx.unlock", [&](std::istringstream&) { mutex->Unlock(); return std::string("ok"); }},
        // Increments the u32 at payload offset 0 the slow way (read, yield, write) under the mutex:
        // without exclusion the two processes lose each other's increments.
        {"mtx.count", [&](std::istringstream& a) {
             unsigned rounds = 0;
             a >> rounds;
             auto* counter = static_cast<volatile uint32_t*>(mem.Ptr(0));
             if (!counter)
                 return std::string("err closed");
             for (unsigned i = 0; i < rounds; ++i) {
                 if (!mutex->Lock())
                     return std::string("err lock");
                 uint32_t v = *counter;
                 ::Sleep(0);
                 *counter = v + 1;
                 mutex->Unlock();
             }
             return std::string("ok");
         }},
        // Ends the process at once, leaving whatever it holds (an owned mutex becomes abandoned).
        {"exit", [&](std::istringstream&) -> std::string { std::fflush(stdout); ::ExitProcess(0); }},
    };
    return peer::RunLoop(handlers);
}
