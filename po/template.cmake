# SPDX-License-Identifier: LGPL-2.1-or-later
# Writes the message template of the module's texts:
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<file.pot> -DXGETTEXT=<xgettext> -DVERSION=<v> -P template.cmake
# The module's sources are every C and C++ file of the tree outside the
# tests, the examples, the administrator's tools and build folders; its texts
# are the arguments of tr() and of N_() (message ids kept in tables).
# Locations are file names only, so moving code inside a file leaves the
# template as it is.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false
     ${SOURCE_DIR}/*.c ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.hpp)
list(FILTER sources EXCLUDE REGEX "^(tests|examples|tools|build|debian|obj-[^/]*|\\.[^/]*)/")
list(SORT sources)
execute_process(
  COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 --keyword --keyword=tr --keyword=N_
          --add-comments=TRANSLATORS: --add-location=file --sort-by-file
          --package-name=vorlix-authentication --package-version=${VERSION}
          --copyright-holder=The\ vorlix-authentication\ developers
          --directory=${SOURCE_DIR} --output=${OUTPUT} ${sources}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xgettext failed")
endif()
