# Compiler launcher, warnings and sanitizers shared by every target of the tree.
find_program(CCACHE_PROGRAM ccache)
# ccache caches a unit that uses a precompiled header only when told to ignore the header's
# time stamps and macros; without that almost every unit here would be compiled again.
if(CCACHE_PROGRAM)
  set(_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# LLVM's linker when it is there: it links the sanitized test programs about three times
# faster than the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VEYR_HAVE_LLD)
if(VEYR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Warnings for our own code only; applied per target through veyr_warnings().
add_library(veyr_warnings INTERFACE)
target_compile_options(veyr_warnings INTERFACE -Wall -Wextra)

# Shared libraries must give a body to every function they call.
set(VEYR_NO_UNDEFINED -Wl,--no-undefined)
if(VEYR_SANITIZE)
  string(REPLACE "," ";" _san_list "${VEYR_SANITIZE}")
  set(_san_flags -fsanitize=${VEYR_SANITIZE} -fno-omit-frame-pointer)
  if("undefined" IN_LIST _san_list)
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  set(VEYR_SANITIZE_LINK_FLAGS -fsanitize=${VEYR_SANITIZE})
  # clang links its sanitizer runtimes statically into executables only, so a shared library
  # built with them would leave their functions undefined; the shared runtime, found through the
  # run path, serves the library and the programs that load it alike (as gcc's libasan does).
  # (Address and undefined only: clang 14's shared ThreadSanitizer runtime starts after the C++
  # library and fails. A clang ThreadSanitizer tree keeps the static runtime of its programs,
  # which serves the shared libraries they load; those are linked without --no-undefined.)
  # The fuzz targets link the static runtime themselves (fuzz/CMakeLists.txt). The runtime is
  # named after the architecture the tree is built for.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND "address" IN_LIST _san_list)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
                    OUTPUT_VARIABLE _san_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_san_runtime_dir "${_san_runtime}" DIRECTORY)
    list(APPEND VEYR_SANITIZE_LINK_FLAGS -shared-libsan -Wl,-rpath,${_san_runtime_dir})
  endif()
  add_link_options(${VEYR_SANITIZE_LINK_FLAGS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND "thread" IN_LIST _san_list)
    set(VEYR_NO_UNDEFINED "")
  endif()
  # clang links only the C part of the sanitizer runtimes into a C program; the library's
  # C++ code needs the rest (UBSan's type checks), which needs the C++ library.
  if(CMAKE_C_COMPILER_ID MATCHES "Clang")
    add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
  endif()
endif()
