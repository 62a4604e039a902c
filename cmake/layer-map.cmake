# SPDX-License-Identifier: LGPL-2.1-or-later
# vorlix_layer_map(<file>): for scripts/check-layers.sh, each layer's
# object files (those of each copy of its per-copy sources too), the layers
# below it, and its sources built as ones a cancellation may unwind
# (vorlix_cancellable_sources), by their paths in the tree. Called last,
# when every copy is known.
function(vorlix_layer_map file)
  set(map "")
  get_property(layers GLOBAL PROPERTY VORLIX_LAYERS)
  foreach(layer IN LISTS layers)
    string(APPEND map "layer ${layer}\n")
    get_property(below GLOBAL PROPERTY VORLIX_BELOW_${layer})
    foreach(lower IN LISTS below)
      string(APPEND map "below ${lower}\n")
    endforeach()
    get_property(copies GLOBAL PROPERTY VORLIX_COPIES_${layer})
    foreach(objects IN ITEMS ${layer} ${copies})
      string(APPEND map "object $<JOIN:$<TARGET_OBJECTS:${objects}>,\nobject >\n")
    endforeach()
    get_property(cancellable TARGET ${layer} PROPERTY VORLIX_CANCELLABLE_SOURCES)
    foreach(source IN LISTS cancellable)
      file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
      string(APPEND map "cancellable ${source}\n")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${map}")
endfunction()
