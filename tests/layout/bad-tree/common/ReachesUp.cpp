// A core-runtime file that reaches up into the headset client and into a library its layer
// does not link: the include-layer check must name both lines.
#include "common/Log.h"
#include "client/headset/ClientHeadset.h"
#include <glm/glm.hpp>
#include <vector>
