// A headset file with only includes its layer may make.
#include "client/gaze/ObjectRegistry.h"
#include "common/Log.h"
#include <glm/glm.hpp>
