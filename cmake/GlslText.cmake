# The OpenGL backend's built-in shader texts: GLSL under src/render/opengl/shaders (no version
# line: the backend puts in the one its GL takes), each embedded at build time as a byte array
# <Name>_<stage>_glsl with its length <Name>_<stage>_glsl_len (declared in
# render/opengl/GlShaderText.h). Sets VEYR_GLSL_SOURCES, the generated sources for the OpenGL
# object library.
set(VEYR_GLSL_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/render/opengl/shaders)
get_filename_component(VEYR_GLSL_DIR ${VEYR_GLSL_DIR} ABSOLUTE)
set(VEYR_GLSL_OUT ${CMAKE_BINARY_DIR}/glsl)
set(VEYR_GLSL_SOURCES)
# The Text shader's texts carry the name Font.
foreach(name IN ITEMS ChromaticAberration Skybox PureTexture PureColor ColorTexture Font)
  foreach(stage IN ITEMS vert frag)
    set(glsl ${VEYR_GLSL_DIR}/${name}.${stage})
    set(cpp ${VEYR_GLSL_OUT}/${name}_${stage}_glsl.cpp)
    add_custom_command(
      OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VEYR_GLSL_OUT}
      COMMAND ${CMAKE_COMMAND} -DGLSL=${glsl} -DSYMBOL=${name}_${stage}_glsl -DOUTPUT=${cpp}
              -P ${CMAKE_CURRENT_LIST_DIR}/GlslToCpp.cmake
      DEPENDS ${glsl} ${CMAKE_CURRENT_LIST_DIR}/GlslToCpp.cmake
      COMMENT "GLSL text of ${name}.${stage}"
      VERBATIM)
    list(APPEND VEYR_GLSL_SOURCES ${cpp})
  endforeach()
endforeach()
set_source_files_properties(${VEYR_GLSL_SOURCES} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
