# Every external library comes from Debian's packages (scripts/install-deps.sh).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
find_package(Boost REQUIRED COMPONENTS filesystem)
find_package(glm REQUIRED)
find_package(PNG REQUIRED)
find_package(Freetype REQUIRED)
find_package(Vulkan REQUIRED)
# Xlib with its XCB bridge, XCB and RandR through both: the Linux window layer's.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 x11-xcb xcb xcb-randr xrandr)
# libdrm for the DRM/KMS panel set-up, called only through platform/linux's DrmApi.
pkg_check_modules(DRM REQUIRED IMPORTED_TARGET libdrm)
# EGL and GLX for the EGL and GLX variants of the OpenGL backend; GL itself is loaded at run
# time (src/CMakeLists.txt).
find_package(OpenGL REQUIRED COMPONENTS EGL GLX)
