# Runs a check script on a tree it must refuse and passes only when the check both fails (a
# non-zero exit) and prints the expected report, whole and in order: a check that stopped
# failing, or that fails for another reason, fails here.
# Usage: cmake -DCHECK=<script> -DROOT=<folder> -DEXPECTED=<file> -P ExpectCheckFails.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -P ${CHECK}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(READ ${EXPECTED} expected)
if(status EQUAL 0)
  message(FATAL_ERROR "${CHECK} passed ${ROOT}, which it must refuse; it printed:\n${output}")
endif()
string(FIND "${output}" "${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${CHECK} failed on ${ROOT} (${status}) without the expected report:\n${expected}\nit printed:\n${output}")
endif()
message("${CHECK} refused ${ROOT} (${status}) with the expected report")
