# Every external library comes from Debian's packages (scripts/install-deps.sh).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
# CMake's pkg-config module gives an "-isystem <dir>" of a package's flags (libzmq has one, for
# the Kerberos headers) as an include directory when it asks pkg-config, but as a compile option
# when it answers from its cache: a second configure of a tree changed every compile line that
# uses the package, and the tree built again from scratch. The directory is made an include
# directory either way.
function(veyr_pkg_isystem_as_include target)
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  set(kept)
  set(dirs)
  set(next_is_dir FALSE)
  foreach(option IN LISTS options)
    if(next_is_dir)
      list(APPEND dirs ${option})
      set(next_is_dir FALSE)
    elseif(option STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND dirs ${CMAKE_MATCH_1})
    else()
      list(APPEND kept ${option})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS "${kept}")
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT includes)
    set(includes)
  endif()
  list(APPEND includes ${dirs})
  list(REMOVE_DUPLICATES includes)
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${includes}")
endfunction()
veyr_pkg_isystem_as_include(PkgConfig::ZMQ)
find_package(Boost REQUIRED COMPONENTS filesystem)
find_package(glm REQUIRED)
find_package(PNG REQUIRED)
find_package(Freetype REQUIRED)
find_package(Vulkan REQUIRED)
# Mesa's software Vulkan driver (lavapipe) of the architecture the tree is built for, which the
# tests, the simulated compositor and the benchmarks pin the loader to: a multiarch machine has
# one manifest per architecture, and the loader refuses a driver of another one.
set(VEYR_LAVAPIPE_MANIFEST /usr/share/vulkan/icd.d/lvp_icd.${CMAKE_SYSTEM_PROCESSOR}.json)
# Xlib with its XCB bridge, XCB and RandR through both: the Linux window layer's.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 x11-xcb xcb xcb-randr xrandr)
veyr_pkg_isystem_as_include(PkgConfig::X11)
# libdrm for the DRM/KMS panel set-up, called only through platform/linux's DrmApi.
pkg_check_modules(DRM REQUIRED IMPORTED_TARGET libdrm)
veyr_pkg_isystem_as_include(PkgConfig::DRM)
# EGL and GLX for the EGL and GLX variants of the OpenGL backend; GL itself is loaded at run
# time (src/CMakeLists.txt).
find_package(OpenGL REQUIRED COMPONENTS EGL GLX)
