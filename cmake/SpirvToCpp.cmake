# cmake -P: turns one compiled SPIR-V module into a C++ source defining it as an array of 32-bit
# words (Vulkan reads the code through a 4-byte-aligned pointer) and its byte size.
# Usage: cmake -DSPIRV=<module.spv> -DSYMBOL=<name> -DSOURCE=<stage source, for the comment>
#              -DOUTPUT=<file.cpp> -P SpirvToCpp.cmake
foreach(arg IN ITEMS SPIRV SYMBOL SOURCE OUTPUT)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "SpirvToCpp: ${arg} is not set")
  endif()
endforeach()

file(READ ${SPIRV} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR remainder "${digits} % 8")
if(digits EQUAL 0 OR NOT remainder EQUAL 0)
  message(FATAL_ERROR "SpirvToCpp: ${SPIRV} is not a whole number of 32-bit words")
endif()
# The module is in the compiler's byte order, the host's; both platforms are little-endian, so
# the first word must read as the magic number that way.
string(SUBSTRING "${hex}" 0 8 first)
if(NOT first STREQUAL "03022307")
  message(FATAL_ERROR "SpirvToCpp: ${SPIRV} does not start with the little-endian SPIR-V magic number")
endif()

string(REGEX MATCHALL "([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])" words "${hex}")
set(body "")
set(column 0)
foreach(word IN LISTS words)
  string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1," word "${word}")
  if(column EQUAL 0)
    string(APPEND body "    ")
  endif()
  string(APPEND body "${word}")
  math(EXPR column "(${column} + 1) % 8")
  if(column EQUAL 0)
    string(APPEND body "\n")
  endif()
endforeach()
if(NOT column EQUAL 0)
  string(APPEND body "\n")
endif()

get_filename_component(source_name ${SOURCE} NAME)
file(WRITE ${OUTPUT}.tmp
"// Generated from ${source_name} at build time; edit the GLSL source instead.
#include \"render/vulkan/VulkanShaderCode.h\"

namespace Veyr {

extern const uint32_t ${SYMBOL}[] = {
${body}};
extern const size_t ${SYMBOL}Size = sizeof(${SYMBOL});

} // namespace Veyr
")
# Only a changed module touches the source, so an unchanged one is not recompiled.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
