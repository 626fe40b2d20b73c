# The built-in shader stages: GLSL under src/render/vulkan/shaders, compiled for Vulkan 1.0 at
# build time into SPIR-V modules under <build>/shaders, each turned into a C++ source defining
# its word array vlk_shader<Name><Stage> (declared in render/vulkan/VulkanShaderCode.h).
# Sets VEYR_SHADER_SOURCES (the generated sources, for the Vulkan object library) and
# VEYR_SHADER_MODULES (the .spv files, for the validation test).
find_program(GLSLANG_VALIDATOR glslangValidator)
if(NOT GLSLANG_VALIDATOR)
  message(FATAL_ERROR "glslangValidator not found: the Vulkan shaders are compiled at build time; "
                      "install the Debian package glslang-tools")
endif()

set(VEYR_SHADER_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/render/vulkan/shaders)
get_filename_component(VEYR_SHADER_DIR ${VEYR_SHADER_DIR} ABSOLUTE)
set(VEYR_SHADER_OUT ${CMAKE_BINARY_DIR}/shaders)
set(VEYR_SHADER_SOURCES)
set(VEYR_SHADER_MODULES)
# The Text shader's stages carry the name Font.
foreach(name IN ITEMS ChromaticAberration Skybox PureTexture PureColor ColorTexture Font)
  foreach(stage IN ITEMS vert frag)
    if(stage STREQUAL "vert")
      set(Stage Vert)
    else()
      set(Stage Frag)
    endif()
    set(glsl ${VEYR_SHADER_DIR}/${name}.${stage})
    set(spv ${VEYR_SHADER_OUT}/${name}.${stage}.spv)
    set(cpp ${VEYR_SHADER_OUT}/${name}${Stage}.cpp)
    add_custom_command(
      OUTPUT ${spv}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VEYR_SHADER_OUT}
      COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.0 --quiet -o ${spv} ${glsl}
      DEPENDS ${glsl}
      COMMENT "glslangValidator ${name}.${stage}"
      VERBATIM)
    add_custom_command(
      OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -DSPIRV=${spv} -DSYMBOL=vlk_shader${name}${Stage} -DSOURCE=${glsl}
              -DOUTPUT=${cpp} -P ${CMAKE_CURRENT_LIST_DIR}/SpirvToCpp.cmake
      DEPENDS ${spv} ${CMAKE_CURRENT_LIST_DIR}/SpirvToCpp.cmake
      COMMENT "SPIR-V words of ${name}.${stage}"
      VERBATIM)
    list(APPEND VEYR_SHADER_SOURCES ${cpp})
    list(APPEND VEYR_SHADER_MODULES ${spv})
  endforeach()
endforeach()
# Nothing of Vulkan-Hpp is needed there, so not its precompiled header either.
set_source_files_properties(${VEYR_SHADER_SOURCES} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
