// A tiny in-process compositor service for the fuzz targets: listens on a Unix-domain socket
// and answers every request with whatever the current fuzz input says, so that the real
// compositor client meets the bytes through its real requester.
#pragma once

#include "FakePeer.h"

#include "ServerClientCommon/VeyrRPCCompositor.pb.h"

namespace VeyrFuzz {

class FakeCompositor : public FakePeer<Veyr::CompositorClientRequest> {
public:
    explicit FakeCompositor(std::string path) : FakePeer(std::move(path), "fake compositor listens") {}
};

} // namespace VeyrFuzz
