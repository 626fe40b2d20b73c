# veyr_add_test(): one test executable from one *Test.cpp, its tests listed right after it is
# linked (the listings run in parallel with the rest of the build rather than one after another
# when CTest starts) and run by CTest.
#
#   veyr_add_test(<file>
#     [LIBS <target>...]          what it links beside the entry point: the layer it tests (with
#                                 the layers below it), third-party libraries, the simulators
#     [SIMULATORS]                runs the simulated services in-process (veyr_simservice,
#                                 veyr_simcompositor) and as their programs, built before it
#     [PCH <target>]              the precompiled header it reuses (default veyr_test_pch)
#     [TIMEOUT <seconds>]         per test (default 120)
#     [ENVIRONMENT <VAR=value>]
#     [ENVIRONMENT_MODIFICATION <VAR=op:value>])
#
# The executable is named after the file and lands in the tests' binary folder, where its tests
# run. A first line "// ctest-labels: threads slow" labels a file's tests. The words are joined
# into one label ("threads-slow"), since the discovery script takes a single value; `ctest -L`
# matches by regular expression, so `-L threads` and `-L slow` both select it. Files without the
# line are labelled "unit". Programs with a "threads" label join the veyr_threads_tests target
# (what the ThreadSanitizer stage builds), made once every folder has listed its tests.
function(veyr_add_test file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SIMULATORS" "PCH;TIMEOUT;ENVIRONMENT;ENVIRONMENT_MODIFICATION"
    "LIBS")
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
  set(environment)
  if(arg_ENVIRONMENT)
    list(APPEND environment ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  if(arg_ENVIRONMENT_MODIFICATION)
    list(APPEND environment ENVIRONMENT_MODIFICATION "${arg_ENVIRONMENT_MODIFICATION}")
  endif()

  add_executable(${name} ${src})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VEYR_TESTS_BINARY_DIR})
  target_link_libraries(${name} PRIVATE veyr_test_main veyr_warnings ${arg_LIBS})
  target_precompile_headers(${name} REUSE_FROM ${pch})
  if(arg_SIMULATORS)
    target_link_libraries(${name} PRIVATE veyr_simservice veyr_simcompositor)
    add_dependencies(${name} veyr-sim-service veyr-sim-compositor)
  endif()

  file(STRINGS ${src} label_line REGEX "^// ctest-labels:")
  set(labels unit)
  if(label_line)
    string(REGEX REPLACE "^// ctest-labels:[ ]*" "" label_text "${label_line}")
    string(STRIP "${label_text}" label_text)
    string(REPLACE " " "-" labels "${label_text}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${VEYR_TESTS_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} ${environment})
  if(labels MATCHES "(^|-)threads(-|$)")
    set_property(GLOBAL APPEND PROPERTY VEYR_THREADS_TESTS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY VEYR_LISTED_TEST_SOURCES ${src})
endfunction()
