#pragma once
#include <vector>

#include "foundation/errinfo.h"
#include "network/ipaddr.h"
#include "network/netmanager.h"

namespace Network {

// Whether a UDP socket of this manager can be bound at each valid address now (invalid ones are
// not bound by anybody and pass). The first that cannot fails as its socket's opening does,
// "bind socket failed: <address:port>". For owners of channels that live on without their socket,
// so that a port taken by another program ends their start instead of leaving a deaf channel.
ErrInfo CheckUdpBindable(INetManager& manager, const std::vector<IpAddr>& addrs);

}  // namespace Network
