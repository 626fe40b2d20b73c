/* Exported names of each kind, as a program built against an unversioned build of the library
 * references them: a C function of the public header, a function the header does not declare,
 * a Vulkan forwarder, a C++ function of the installed headers and a hidden C++ one. */
#pragma once

#define VEYR_UNVERSIONED_FUNCTIONS(X)                                            \
    X(createHeadset, "veyr_createHeadset")                                       \
    X(hiddenFunction, "veyr_a_0")                                                \
    X(vulkanForwarder, "vkCreateDebugUtilsMessengerEXT")                         \
    X(cxxFunction, "_ZN4Veyr14rotationMatrixERKN3glm3quaIfLNS0_9qualifierE0EEE") \
    X(hiddenCxxFunction, "_Z12analyticsDirB5cxx11b")
