# What links one layer of the Linux library: the layer's object libraries and those of every layer it uses.

# veyr_layer_link_targets(<out_var> <layer>...): the object libraries (src/CMakeLists.txt) of the
# named layers and of every layer they use, followed through cmake/Layers.cmake, bottom first.
# Each layer links only downward, so these hold a body for every function their objects call.
# Linked directly, every object of them joins the program: what is linked beside them must not
# define the same names.
function(veyr_layer_link_targets out_var)
  set(wanted ${ARGN})
  set(reached)
  while(wanted)
    list(POP_FRONT wanted layer)
    if(NOT layer IN_LIST reached)
      list(APPEND reached ${layer})
      string(REPLACE "/" "_" key ${layer})
      list(APPEND wanted ${VEYR_LAYER_${key}_USES})
    endif()
  endwhile()
  set(targets)
  foreach(layer IN LISTS VEYR_LAYERS)
    if(layer IN_LIST reached)
      string(REPLACE "/" "_" key ${layer})
      get_property(layer_targets GLOBAL PROPERTY VEYR_LAYER_OBJECTS_veyr_${key})
      list(APPEND targets ${layer_targets})
    endif()
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()
