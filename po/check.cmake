# SPDX-License-Identifier: LGPL-2.1-or-later
# The checks of the translations, run as tests:
#   cmake -DCHECK=template -DSOURCE_DIR=<tree> -DBINARY_DIR=<dir> -DXGETTEXT=... -DVERSION=<v> -P check.cmake
#     the template in the tree is what the sources give now (the creation
#     date aside)
#   cmake -DCHECK=catalogue -DPO=<file.po> -DPOT=<file.pot> -DGETTEXT_BIN=<dir> -P check.cmake
#     the catalogue is well formed, has every message of the template
#     translated and nothing fuzzy or untranslated
cmake_minimum_required(VERSION 3.25)

function(without_creation_date file out)
  file(STRINGS ${file} lines ENCODING UTF-8)
  list(FILTER lines EXCLUDE REGEX "^\"POT-Creation-Date: ")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(run_tool)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed:\n${out}${err}")
  endif()
  set(tool_output "${out}" PARENT_SCOPE)
endfunction()

if(CHECK STREQUAL "template")
  set(fresh ${BINARY_DIR}/vorlix-authentication.pot.fresh)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DOUTPUT=${fresh} -DXGETTEXT=${XGETTEXT}
                          -DVERSION=${VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/template.cmake
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the template could not be generated")
  endif()
  without_creation_date(${SOURCE_DIR}/po/vorlix-authentication.pot kept)
  without_creation_date(${fresh} made)
  if(NOT kept STREQUAL made)
    execute_process(COMMAND diff -u ${SOURCE_DIR}/po/vorlix-authentication.pot ${fresh})
    message(FATAL_ERROR "po/vorlix-authentication.pot is out of date: "
                        "cmake --build <build folder> --target vorlix-pot regenerates it")
  endif()
elseif(CHECK STREQUAL "catalogue")
  run_tool(${GETTEXT_BIN}/msgfmt --check --output-file=/dev/null ${PO})
  run_tool(${GETTEXT_BIN}/msgcmp ${PO} ${POT})
  foreach(kind only-fuzzy untranslated)
    run_tool(${GETTEXT_BIN}/msgattrib --${kind} --no-obsolete ${PO})
    if(NOT tool_output STREQUAL "")
      message(FATAL_ERROR "${PO} has ${kind} entries:\n${tool_output}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "unknown CHECK: ${CHECK}")
endif()
