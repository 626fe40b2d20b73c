# Cross build for Linux on 64-bit Arm from a Debian x86-64 machine:
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# Debian's cross compilers (g++-aarch64-linux-gnu) against the arm64 multiarch packages
# (libfoo-dev:arm64, in /usr/lib/aarch64-linux-gnu), which `scripts/install-deps.sh --aarch64`
# installs. Host tools (protoc, glslang, Xvfb) stay the machine's own. Test programs run under
# qemu's user-mode emulation; the programs they start need the kernel to hand aarch64 programs to
# it (binfmt_misc), which scripts/test-aarch64.sh arranges.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Debian's cross gcc, or with VEYR_CROSS_COMPILER=clang Debian's clang-14 for the same target,
# which uses the cross gcc's C++ library, start files and the same arm64 packages, and links
# with lld (the cross gcc finds no lld of its target's name). CI takes clang: the library's
# files, Vulkan-Hpp's above all, compile in about 60% of gcc's time at -O1, unoptimized test
# files in about half.
set(VEYR_CROSS_COMPILER gcc CACHE STRING "Compiler of the aarch64 build: gcc or clang")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEYR_CROSS_COMPILER)
if(VEYR_CROSS_COMPILER STREQUAL "clang")
  set(CMAKE_C_COMPILER clang-14)
  set(CMAKE_CXX_COMPILER clang++-14)
  set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
  set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
elseif(VEYR_CROSS_COMPILER STREQUAL "gcc")
  set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
else()
  message(FATAL_ERROR "VEYR_CROSS_COMPILER is gcc or clang, not ${VEYR_CROSS_COMPILER}")
endif()

# The arm64 packages share /usr with the machine's own: headers in /usr/include (their
# arch-dependent ones in /usr/include/aarch64-linux-gnu, which the cross compiler searches), libraries
# and CMake packages in /usr/lib/aarch64-linux-gnu, which CMake searches first for this
# architecture. Programs found are the machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the arm64 packages' files only, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Plain qemu-aarch64: the programs' loader and C library are the arm64 multiarch ones in /lib,
# the same glibc build they were linked against (a -L on the cross compiler's root would mix two).
find_program(VEYR_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEYR_QEMU_AARCH64})
