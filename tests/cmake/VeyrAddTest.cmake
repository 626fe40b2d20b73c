# veyr_add_test(): lists a *Test.cpp of a folder's tests; veyr_make_test_programs() then links
# the files of each folder that are listed with the same options into one test program, lists
# its tests right after it is linked (the listings run in parallel with the rest of the build
# rather than one after another when CTest starts), and CTest runs each test in a process of
# its own, so process-wide caches still start fresh in each.
#
#   veyr_add_test(<file>
#     [LIBS <target>...]          what it links beside the entry point: the layer it tests (with
#                                 the layers below it), third-party libraries, the simulators
#     [SIMULATORS]                runs the simulated services in-process (veyr_simservice,
#                                 veyr_simcompositor) and as their programs, built before it
#     [PCH <target>|NONE]         the precompiled header it reuses (default veyr_test_pch); NONE
#                                 for none, for a test that links nothing of the library: the
#                                 shared headers are built with the core runtime's macros, and
#                                 gcc passes over a precompiled header built with other macros
#     [TIMEOUT <seconds>]         per test (default 120)
#     [ENVIRONMENT <VAR=value>]
#     [ENVIRONMENT_MODIFICATION <VAR=op:value>]
#     [NAME <word>]               the program it joins, <folder>_<word>_tests (below)
#     [OWN_UNIT]                  compiled on its own rather than with the program's other files
#                                 (below): for a file that includes X11's headers, whose macros
#                                 (None, Bool, Status) break the files compiled after it
#     [OWN_PROGRAM]               a program of its own, named after the file: for a file that
#                                 replaces something process-wide (operator new, a C function
#                                 it stands in front of, the sanitizers' default options), which
#                                 would change the process every other test of a shared program
#                                 runs in
#     [NATIVE <Suite.Test>...])   tests of the file that hold only on a processor that runs the
#                                 program itself, not under qemu's user-mode emulation (the
#                                 emulator is the process the kernel sees, its own heap grows,
#                                 it gives the kernel buffers of its own): they get the label
#                                 "native" besides the file's, which the aarch64 stage leaves out
#                                 (scripts/test-aarch64.sh), and keep their limits for native
#                                 runs. The reason stands beside them in the folder's list.
#                                 CTest ignores a name that names no test: rename both.
#
# A first line "// ctest-labels: threads slow" labels a file's tests. The words are joined into
# one label ("threads-slow"), since the discovery script takes a single value; `ctest -L` matches
# by regular expression, so `-L threads` and `-L slow` both select it. Files without the line
# are labelled "unit". Labels count among the options, so a program's tests share them.
#
# A folder's files listed without NAME make the program named after the folder ("client/capi"
# makes client_capi_tests); those listed with NAME make one named after the folder and the word
# ("client/capi" with NAME threads makes client_capi_threads_tests), which says what sets them
# apart. The files of one program are listed with the same options (libraries, simulators,
# precompiled header, time-out, environment and labels): a file listed with other options than
# the program's first fails the configuration, naming both, and takes a NAME of its own. Programs
# land in the tests' binary folder, where their tests run. Those with a "threads" label make up
# the veyr_threads_tests target (what the ThreadSanitizer stage builds).
#
# A program's files are compiled eight at a time (VEYR_TEST_UNITY_BATCH_SIZE; 0 for the whole
# program), each eight as one unit: most of a test file's compile time goes to the headers it
# shares with its neighbours (Vulkan's, protobuf's, the fixtures'), which a unit reads once. A
# file's own names therefore differ from those of the other files of its folder.
#
# Files linked into one program share one process image: a file's own helpers and fixtures belong
# in an anonymous namespace, so that two files' helpers of one name never stand for each other;
# so do the tests of such a fixture (a test class outside it would have a linkage its base has
# not, which gcc reports in a file compiled inside a unity unit, to it an included file).
function(veyr_add_test file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SIMULATORS;OWN_PROGRAM;OWN_UNIT"
    "NAME;PCH;TIMEOUT;ENVIRONMENT;ENVIRONMENT_MODIFICATION" "LIBS;NATIVE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "veyr_add_test(${file}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(src ${file} ABSOLUTE)
  get_filename_component(name ${file} NAME_WE)
  set(pch veyr_test_pch)
  if(arg_PCH)
    set(pch ${arg_PCH})
  endif()
  set(timeout 120)
  if(arg_TIMEOUT)
    set(timeout ${arg_TIMEOUT})
  endif()
  set(simulators OFF)
  if(arg_SIMULATORS)
    set(simulators ON)
  endif()

  file(STRINGS ${src} label_line REGEX "^// ctest-labels:")
  set(labels unit)
  if(label_line)
    string(REGEX REPLACE "^// ctest-labels:[ ]*" "" label_text "${label_line}")
    string(STRIP "${label_text}" label_text)
    string(REPLACE " " "-" labels "${label_text}")
  endif()

  file(RELATIVE_PATH folder ${VEYR_TESTS_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${folder}" folder)
  if(arg_OWN_PROGRAM)
    set(group ${name})
  elseif(arg_NAME)
    if(NOT arg_NAME MATCHES "^[a-z][a-z0-9_]*$")
      message(FATAL_ERROR "veyr_add_test(${file}): NAME ${arg_NAME} is not a lower-case word")
    endif()
    set(group ${folder}_${arg_NAME}_tests)
  else()
    set(group ${folder}_tests)
  endif()
  set(options "LIBS ${arg_LIBS}, SIMULATORS ${simulators}, PCH ${pch}, TIMEOUT ${timeout}, labels ${labels}")
  string(APPEND options ", ENVIRONMENT ${arg_ENVIRONMENT}, ENVIRONMENT_MODIFICATION ${arg_ENVIRONMENT_MODIFICATION}")

  get_property(groups GLOBAL PROPERTY VEYR_TEST_GROUPS)
  if(group IN_LIST groups)
    get_property(first GLOBAL PROPERTY VEYR_TEST_GROUP_${group}_first)
    get_property(first_options GLOBAL PROPERTY VEYR_TEST_GROUP_${group}_options)
    if(NOT options STREQUAL first_options)
      file(RELATIVE_PATH here ${VEYR_TESTS_SOURCE_DIR} ${src})
      message(FATAL_ERROR "veyr_add_test(${file}): tests/${here} is listed with other options than "
        "${first}, the first file of ${group}; give it a NAME of its own (or the same options).\n"
        "  ${file}: ${options}\n  ${first}: ${first_options}")
    endif()
  else()
    set_property(GLOBAL APPEND PROPERTY VEYR_TEST_GROUPS ${group})
    set(directory ${CMAKE_CURRENT_SOURCE_DIR})
    set(first ${file})
    foreach(key IN ITEMS directory simulators pch timeout labels first options)
      set_property(GLOBAL PROPERTY VEYR_TEST_GROUP_${group}_${key} "${${key}}")
    endforeach()
    set_property(GLOBAL PROPERTY VEYR_TEST_GROUP_${group}_libs "${arg_LIBS}")
    set_property(GLOBAL PROPERTY VEYR_TEST_GROUP_${group}_environment "${arg_ENVIRONMENT}")
    set_property(GLOBAL PROPERTY VEYR_TEST_GROUP_${group}_modification
      "${arg_ENVIRONMENT_MODIFICATION}")
  endif()
  set_property(GLOBAL APPEND PROPERTY VEYR_TEST_GROUP_${group}_sources ${src})
  set_property(GLOBAL APPEND PROPERTY VEYR_TEST_GROUP_${group}_native ${arg_NATIVE})
  set_property(GLOBAL APPEND PROPERTY VEYR_LISTED_TEST_SOURCES ${src})
  if(arg_OWN_UNIT)
    set_property(GLOBAL APPEND PROPERTY VEYR_TEST_OWN_UNITS ${src})
  endif()
endfunction()

function(_veyr_make_test_program group program)
  foreach(key IN ITEMS sources directory libs simulators pch timeout labels environment
                       modification native)
    get_property(${key} GLOBAL PROPERTY VEYR_TEST_GROUP_${group}_${key})
  endforeach()
  set(run_environment)
  if(environment)
    list(APPEND run_environment ENVIRONMENT "${environment}")
  endif()
  if(modification)
    list(APPEND run_environment ENVIRONMENT_MODIFICATION "${modification}")
  endif()

  # Source properties a folder's list sets (a fixture's path, say) belong to its directory; the
  # program is made in another, which takes them over.
  foreach(src IN LISTS sources)
    foreach(property IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES
                              OBJECT_DEPENDS)
      get_source_file_property(value ${src} DIRECTORY ${directory} ${property})
      if(value)
        set_property(SOURCE ${src} PROPERTY ${property} "${value}")
      endif()
    endforeach()
  endforeach()

  get_property(own_units GLOBAL PROPERTY VEYR_TEST_OWN_UNITS)
  foreach(src IN LISTS sources)
    if(src IN_LIST own_units)
      set_property(SOURCE ${src} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()

  add_executable(${program} ${sources})
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VEYR_TESTS_BINARY_DIR}
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEYR_TEST_UNITY_BATCH_SIZE})
  target_link_libraries(${program} PRIVATE veyr_test_main veyr_warnings ${libs})
  # Every test is a process of its own, and a position-independent program of this size spends
  # a good part of its start relocating itself; the library is still compiled and tested as
  # position-independent code.
  target_link_options(${program} PRIVATE -no-pie)
  if(NOT pch STREQUAL "NONE")
    target_precompile_headers(${program} REUSE_FROM ${pch})
  endif()
  if(simulators)
    target_link_libraries(${program} PRIVATE veyr_simservice veyr_simcompositor)
    add_dependencies(${program} veyr-sim-service veyr-sim-compositor)
  endif()
  gtest_discover_tests(${program} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${VEYR_TESTS_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} ${run_environment})
  # The tests that hold only natively get "native" besides their labels, once their program's
  # listing has named them; CTest reads this after that listing. A program left unbuilt (the
  # ThreadSanitizer stage builds only some) has no such tests.
  if(native)
    set(lines "if(EXISTS \"$<TARGET_FILE:${program}>\")\n")
    foreach(test IN LISTS native)
      string(APPEND lines "  set_tests_properties(\"${test}\" PROPERTIES LABELS \"${labels};native\")\n")
    endforeach()
    string(APPEND lines "endif()\n")
    set(native_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_native.cmake)
    file(GENERATE OUTPUT ${native_file} CONTENT "${lines}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${native_file})
  endif()
  if(labels MATCHES "(^|-)threads(-|$)")
    set_property(GLOBAL APPEND PROPERTY VEYR_THREADS_TESTS ${program})
  endif()
endfunction()

# Makes every listed program, once all folders have listed their files, and the
# veyr_threads_tests target.
function(veyr_make_test_programs)
  get_property(groups GLOBAL PROPERTY VEYR_TEST_GROUPS)
  foreach(group IN LISTS groups)
    _veyr_make_test_program(${group} ${group})
  endforeach()

  # What `ctest -L threads` runs, and only that: the ThreadSanitizer stage builds this target
  # instead of the whole tree. Programs it leaves unbuilt appear to CTest as unlabelled
  # "_NOT_BUILT" entries, which the label filter skips.
  get_property(threads_programs GLOBAL PROPERTY VEYR_THREADS_TESTS)
  add_custom_target(veyr_threads_tests DEPENDS ${threads_programs})
endfunction()
