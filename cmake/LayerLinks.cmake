# What links one layer of the Linux library: an archive per layer, which names those of the layers it uses.

# veyr_layer_link_targets(<out_var> <layer>...): for each named layer its archive veyr_layer_<key>
# (a folder name's '/' written '_'), made on first use: the layer's object libraries
# (src/CMakeLists.txt), linking the archives of the layers it uses (cmake/Layers.cmake). Each
# layer links only downward, so a program linking a layer's archive finds a body for every
# function that layer calls and none of the layers above it; being archives, they give it only
# the objects it reaches, as the whole archive veyr_internal does.
function(veyr_layer_link_targets out_var)
  set(targets)
  foreach(layer IN LISTS ARGN)
    _veyr_layer_archive(target ${layer})
    list(APPEND targets ${target})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

function(_veyr_layer_archive out_var layer)
  string(REPLACE "/" "_" key ${layer})
  set(target veyr_layer_${key})
  if(NOT TARGET ${target})
    get_property(objects GLOBAL PROPERTY VEYR_LAYER_OBJECTS_veyr_${key})
    if(NOT objects)
      message(FATAL_ERROR "veyr_layer_link_targets: the Linux library has no layer ${layer}")
    endif()
    set(below)
    foreach(used IN LISTS VEYR_LAYER_${key}_USES)
      # The backend choice names the macOS layer too, which the Linux library does not build.
      if(used IN_LIST VEYR_LAYERS)
        _veyr_layer_archive(used_target ${used})
        list(APPEND below ${used_target})
      endif()
    endforeach()
    add_library(${target} STATIC)
    target_link_libraries(${target} PUBLIC ${objects} ${below})
  endif()
  set(${out_var} ${target} PARENT_SCOPE)
endfunction()
