# SPDX-License-Identifier: LGPL-2.1-or-later
# A man page's checks: its DocBook source is valid against its DTD, and
# groff formats the built page without a single warning.
#   cmake -DSOURCE=<page.xml> -DPAGE=<built page> -P check.cmake
execute_process(COMMAND xmllint --nonet --noout --valid ${SOURCE}
                RESULT_VARIABLE status ERROR_VARIABLE complaints)
if(NOT status EQUAL 0 OR NOT complaints STREQUAL "")
  message(FATAL_ERROR "${SOURCE} is not valid DocBook:\n${complaints}")
endif()
execute_process(COMMAND groff -man -ww -z ${PAGE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE complaints)
if(NOT status EQUAL 0 OR NOT "${out}${complaints}" STREQUAL "")
  message(FATAL_ERROR "groff -man -ww -z ${PAGE}:\n${out}${complaints}")
endif()
