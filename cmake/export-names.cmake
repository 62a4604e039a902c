# SPDX-License-Identifier: LGPL-2.1-or-later
# vorlix_exported_names(<out> <headers>...): the names that the public
# headers declare VORLIX_EXPORT, sorted: the module exports these and no
# others. A declaration starts its line with VORLIX_EXPORT and has the
# function's name and its "(" on that line; any other line that names the
# macro, but for its definition, stops the build rather than drop an export.
function(vorlix_exported_names out)
  set(names "")
  foreach(header IN LISTS ARGN)
    # A ";" in a line splits it here; the declaration's start stays whole.
    file(STRINGS ${header} lines REGEX "VORLIX_EXPORT")
    foreach(line IN LISTS lines)
      if(line MATCHES "^VORLIX_EXPORT [^(]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*) *[(]")
        list(APPEND names ${CMAKE_MATCH_1})
      elseif(NOT line MATCHES "^#(ifndef|define) VORLIX_EXPORT( |$)" AND NOT line STREQUAL "")
        message(FATAL_ERROR "${header}: VORLIX_EXPORT in a line that is no function declaration: ${line}")
      endif()
    endforeach()
  endforeach()
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# vorlix_version_script(<file> <header folder>): the module's version script,
# exporting the functions that the headers of <header folder> declare
# VORLIX_EXPORT, written once there; made anew whenever a header changes.
# (tests/pam/exports_test.cpp checks the module's exports against the Debian
# symbols file, a list that the build does not make.)
function(vorlix_version_script file header_dir)
  file(GLOB headers CONFIGURE_DEPENDS ${header_dir}/*.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${headers})
  vorlix_exported_names(names ${headers})
  list(JOIN names ";\n    " lines)
  file(CONFIGURE OUTPUT ${file} CONTENT "{\n  global:\n    ${lines};\n  local:\n    *;\n};\n")
endfunction()
