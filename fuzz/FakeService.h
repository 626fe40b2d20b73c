// A tiny in-process runtime service for the fuzz targets: listens on a Unix-domain socket and
// answers every request with whatever bytes the current fuzz input says, so that a real
// headset object meets them through its real requester.
#pragma once

#include "FakePeer.h"

#include "ServerClientCommon/VeyrRPC.pb.h"

namespace VeyrFuzz {

class FakeService : public FakePeer<Veyr::ServiceCommand> {
public:
    explicit FakeService(std::string path) : FakePeer(std::move(path), "fake service listens") {}
};

} // namespace VeyrFuzz
