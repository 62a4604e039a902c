# SPDX-License-Identifier: LGPL-2.1-or-later
# vorlix_layer(<target> <folder> [HEADERS <public headers>...] [LINKS <lower layers and libraries>...]):
# the sources of one folder as an object library. A layer sees the headers
# of its own folder and of the layers it links, and nothing else: its folder
# and its public headers (include/vorlix/<header>) are reachable only through
# a staging folder of its own that links to them, so an include of a layer
# above, private or public, does not compile. The installed headers stay
# in include/vorlix, as callers see them.
#
# The layers are kept, lowest first, in the global property VORLIX_LAYERS;
# each layer's folder in its property VORLIX_FOLDER. A folder's
# CMakeLists.txt adds the layer's sources, and may set the layer's
# VORLIX_PER_COPY_SOURCES: sources compiled anew for each copy of the
# module, with that copy's paths (vorlix_module_copy).
function(vorlix_layer target folder)
  cmake_parse_arguments(L "" "" "HEADERS;LINKS" ${ARGN})
  add_library(${target} OBJECT)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VORLIX_FOLDER ${folder})
  set(stage ${PROJECT_BINARY_DIR}/layers/${target})
  get_filename_component(parent ${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${stage}/${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${stage}/${folder} SYMBOLIC)
  # Made anew, so that a header that moved to another layer is gone here.
  file(REMOVE_RECURSE ${stage}/vorlix)
  file(MAKE_DIRECTORY ${stage}/vorlix)
  foreach(header IN LISTS L_HEADERS)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include/vorlix/${header} ${stage}/vorlix/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${stage})
  target_compile_definitions(${target} PUBLIC OPENSSL_API_COMPAT=30000)
  target_link_libraries(${target} PUBLIC ${L_LINKS})
  # The layers that this one may use, those it links and theirs, for the
  # check of the objects' symbols (scripts/check-layers.sh).
  get_property(layers GLOBAL PROPERTY VORLIX_LAYERS)
  set(below "")
  foreach(lower IN LISTS L_LINKS)
    if(lower IN_LIST layers)
      get_property(lower_below GLOBAL PROPERTY VORLIX_BELOW_${lower})
      list(APPEND below ${lower} ${lower_below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES below)
  set_property(GLOBAL PROPERTY VORLIX_BELOW_${target} ${below})
  set_property(GLOBAL APPEND PROPERTY VORLIX_LAYERS ${target})
endfunction()
