# Compiler launcher, warnings and sanitizers shared by every target of the tree.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# Warnings for our own code only; applied per target through veyr_warnings().
add_library(veyr_warnings INTERFACE)
target_compile_options(veyr_warnings INTERFACE -Wall -Wextra)

if(VEYR_SANITIZE)
  string(REPLACE "," ";" _san_list "${VEYR_SANITIZE}")
  set(_san_flags -fsanitize=${VEYR_SANITIZE} -fno-omit-frame-pointer)
  if("undefined" IN_LIST _san_list)
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${VEYR_SANITIZE})
  # clang links only the C part of the sanitizer runtimes into a C program; the library's
  # C++ code needs the rest (UBSan's type checks), which needs the C++ library.
  if(CMAKE_C_COMPILER_ID MATCHES "Clang")
    add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
  endif()
endif()
