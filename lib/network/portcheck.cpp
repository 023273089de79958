/*
 * Opens a fresh UDP socket of the manager bound at each valid address in turn and releases it at
 * once; the first failed opening ends the check with its own failure, and an empty or all-invalid
 * list passes.
 */
#include "network/portcheck.h"

#include <memory>

#include "network/sockets.h"

namespace Network {

ErrInfo CheckUdpBindable(INetManager& manager, const std::vector<IpAddr>& addrs)
{
    for (const IpAddr& addr : addrs) {
        if (!addr.IsValid())
            continue;
        std::shared_ptr<IUdpSock> socket = manager.CreateUdpSock();
        if (!socket)
            return ErrInfo("Network::CheckUdpBindable", "src\\PortCheck", __LINE__).SetError(L"Can not create objects");
        UdpSockParams params;
        params.localAddr = addr;
        ErrInfo opened = socket->Open(params);
        // Released before the result is checked, so a failed opening still gives its socket back.
        socket->Release();
        if (!opened.IsOk())
            return opened;
    }
    return ErrInfo("Network::CheckUdpBindable", "src\\PortCheck", __LINE__);
}

}  // namespace Network
