# Every environment change a test makes goes through support/TestEnv.h, which makes it only while
# no other thread runs. Fails naming file and line for any other call that changes the
# environment under TESTS_DIR (the helper itself and the entry point, which runs before any
# thread, excepted), and prints how many files it read.
file(GLOB_RECURSE files RELATIVE ${TESTS_DIR} ${TESTS_DIR}/*.cpp ${TESTS_DIR}/*.h ${TESTS_DIR}/*.c
  ${TESTS_DIR}/*.mm)
set(problems 0)
set(read 0)
foreach(file IN LISTS files)
  if(file MATCHES "^support/TestEnv\\.h$|^support/TestMain\\.cpp$|^cmake/bad-env/")
    continue()
  endif()
  math(EXPR read "${read} + 1")
  file(STRINGS ${TESTS_DIR}/${file} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "(^|[^A-Za-z0-9_])(setenv|unsetenv|putenv|clearenv)[ \t]*\\(")
      message("${file}:${number}: changes the environment with ${CMAKE_MATCH_2}(); use VeyrTest::setEnv")
      math(EXPR problems "${problems} + 1")
    endif()
  endforeach()
endforeach()
message("${read} files read, ${problems} problems")
if(problems GREATER 0)
  message(FATAL_ERROR "environment changed outside support/TestEnv.h")
endif()
