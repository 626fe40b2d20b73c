# cmake -P: turns one GLSL text into a C++ source defining its bytes (no terminating NUL) and
# their count.
# Usage: cmake -DGLSL=<text> -DSYMBOL=<name> -DOUTPUT=<file.cpp> -P GlslToCpp.cmake
foreach(arg IN ITEMS GLSL SYMBOL OUTPUT)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "GlslToCpp: ${arg} is not set")
  endif()
endforeach()

file(READ ${GLSL} hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "GlslToCpp: ${GLSL} is empty")
endif()
math(EXPR bytes "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
# Sixteen bytes (80 characters) to a line.
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")

get_filename_component(source_name ${GLSL} NAME)
file(WRITE ${OUTPUT}.tmp
"// Generated from ${source_name} at build time; edit the GLSL text instead.
#include \"render/opengl/GlShaderText.h\"

namespace Veyr {

extern const unsigned char ${SYMBOL}[] = {
    ${body}
};
extern const unsigned int ${SYMBOL}_len = ${bytes};

} // namespace Veyr
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
