# cmake -DHEADER_FILES=<h|...> -DLIST_FILES=<list|...> -DSTAMP=<file> -P check-exports.cmake
# The exported names are written twice: as VORLIX_EXPORT declarations in the
# public headers, which callers compile against, and in exports/*.list, from
# which the version script is made. The build stops when they differ.
string(REPLACE "|" ";" HEADER_FILES "${HEADER_FILES}")
string(REPLACE "|" ";" LIST_FILES "${LIST_FILES}")
set(declared "")
foreach(header IN LISTS HEADER_FILES)
  file(READ ${header} text)
  string(REGEX MATCHALL "\nVORLIX_EXPORT[^;(]*[(]" found "${text}")
  foreach(declaration IN LISTS found)
    string(REGEX REPLACE ".*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*[(]$" "\\1" name "${declaration}")
    list(APPEND declared ${name})
  endforeach()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/export-lists.cmake)
vorlix_read_export_lists(listed ${LIST_FILES})
list(SORT declared)
set(only_declared ${declared})
list(REMOVE_ITEM only_declared ${listed})
set(only_listed ${listed})
list(REMOVE_ITEM only_listed ${declared})
if(only_declared OR only_listed)
  message(FATAL_ERROR "exported names differ: declared VORLIX_EXPORT but not in exports/: [${only_declared}]; "
                      "in exports/ but not declared: [${only_listed}]")
endif()
file(TOUCH ${STAMP})
