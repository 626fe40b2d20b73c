// The functions of this platform's layer block, on its form.
#include "client/compositor/linux/PlatformLayerBlock.h"

#include "client/compositor/PlatformLayerBlock.inl"
