# SPDX-License-Identifier: LGPL-2.1-or-later
# vorlix_data_lists(<table> <output folder> <multiarch triplet>): the shipped
# allowlist and application-kind file, both made from one table (data/programs:
# a path and a kind a line), so that every admitted program has its kind.
# @MULTIARCH@ in a path is the triplet; without one, such lines are left out.
function(vorlix_data_lists table output_dir multiarch)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} rows REGEX "^/")
  set(allowlist "")
  set(elements "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^([^ \t]+)[ \t]+(login|lock|authorization)([ \t]|$)")
      message(FATAL_ERROR "${table}: not a path and a kind: ${row}")
    endif()
    set(path ${CMAKE_MATCH_1})
    set(kind ${CMAKE_MATCH_2})
    if(path MATCHES "@MULTIARCH@")
      if(multiarch STREQUAL "")
        continue()
      endif()
      string(REPLACE "@MULTIARCH@" "${multiarch}" path "${path}")
    endif()
    # The path goes into a JSON string as it is.
    if(path MATCHES "[\"\\\\]")
      message(FATAL_ERROR "${table}: a path with a quote or a backslash: ${path}")
    endif()
    string(APPEND allowlist "${path}\n")
    list(APPEND elements "    { \"app\": \"${path}\", \"type\": \"${kind}\" }")
  endforeach()
  list(JOIN elements ",\n" elements)
  file(CONFIGURE OUTPUT ${output_dir}/allowlist CONTENT "${allowlist}" @ONLY)
  file(CONFIGURE OUTPUT ${output_dir}/app-type-list
       CONTENT "{\n  \"app-type\": [\n${elements}\n  ]\n}\n" @ONLY)
endfunction()
