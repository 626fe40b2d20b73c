# Reads a layer table (cmake/Layers.cmake) and fails, naming both layers, when a layer of either
# build uses or supplies a layer that stands after it in that build's list, or names a layer that
# no list holds. src/CMakeLists.txt makes the layers' object libraries in list order, so a layer
# made later would silently be missing from its user's links; on the drawing it is an arrow that
# runs back up.
# Usage: cmake -DLAYERS_FILE=<file> -P CheckLayerOrder.cmake
cmake_minimum_required(VERSION 3.25)
include(${LAYERS_FILE})
set(problems 0)
set(checked 0)
foreach(build IN ITEMS VEYR_LAYERS VEYR_MAC_LAYERS)
  set(below)
  foreach(layer IN LISTS ${build})
    string(REPLACE "/" "_" key ${layer})
    foreach(kind IN ITEMS USES SUPPLIES)
      foreach(other IN LISTS VEYR_LAYER_${key}_${kind})
        math(EXPR checked "${checked} + 1")
        string(TOLOWER ${kind} verb)
        if(NOT other IN_LIST VEYR_LAYERS AND NOT other IN_LIST VEYR_MAC_LAYERS)
          message("${build}: ${layer} ${verb} ${other}, which is no layer")
          math(EXPR problems "${problems} + 1")
        elseif(other IN_LIST ${build} AND NOT other IN_LIST below)
          message("${build}: ${layer} ${verb} ${other}, which stands after it")
          math(EXPR problems "${problems} + 1")
        endif()
      endforeach()
    endforeach()
    list(APPEND below ${layer})
  endforeach()
endforeach()
message("${checked} arrows checked, ${problems} problems")
if(problems GREATER 0)
  message(FATAL_ERROR "the layer table has arrows that run back up")
endif()
