// The functions of this platform's layer block, on its form.
#include "client/compositor/macos/PlatformLayerBlock.h"

#include "client/compositor/PlatformLayerBlock.inl"
