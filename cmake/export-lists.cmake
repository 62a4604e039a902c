# vorlix_read_export_lists(<out> <list files>...): the names of exports/*.list,
# one per line, sorted. Shared by the build (the version script) and the
# check of the lists against the headers.
function(vorlix_read_export_lists out)
  set(all "")
  foreach(list_file IN LISTS ARGN)
    file(STRINGS ${list_file} names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    list(APPEND all ${names})
  endforeach()
  list(SORT all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()
