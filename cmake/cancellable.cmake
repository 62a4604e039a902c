# SPDX-License-Identifier: LGPL-2.1-or-later
# vorlix_cancellable_sources(<target> <files>...): sources of <target> whose
# frames may be on a thread's stack when it is cancelled: code that waits
# where the thread may be cancelled (a conversation that blocks, a wait
# for the bus), and every caller of such code. GCC 12's address sanitizer
# leaves the stack red zones of frames that a cancellation unwinds poisoned
# and then reports its own next call into that stack as an underflow;
# these files are built without stack red zones so that the cancellation
# paths can run under the sanitizer at all. The files stay in the target's
# property VORLIX_CANCELLABLE_SOURCES: for the layers, the layer map
# carries them and scripts/check-layers.sh fails when an object that
# may be unwound is not among them.
function(vorlix_cancellable_sources target)
  set(sources "")
  foreach(file IN LISTS ARGN)
    get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "vorlix_cancellable_sources(${target}): no such file: ${file}")
    endif()
    list(APPEND sources ${file})
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY VORLIX_CANCELLABLE_SOURCES ${sources})
  if(VORLIX_SANITIZE MATCHES address)
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS "--param=asan-stack=0")
  endif()
endfunction()
