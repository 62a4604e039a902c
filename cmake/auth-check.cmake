# SPDX-License-Identifier: LGPL-2.1-or-later
# vorlix_auth_check(<target> <module target> <output folder> <PAM folders>):
# vorlix-auth-check, the administrator's check command, from its sources
# (the global property VORLIX_AUTH_CHECK_SOURCES, set by tools/check/) and
# the module's own layers, so that it decides admission and the application
# kind exactly as the module does. It is built with the paths of that copy
# of the module (its data files, catalogues, log socket and crypto library)
# and reads the services' stacks from the PAM folders (colon-separated,
# first found wins).
function(vorlix_auth_check target module output_dir pam_dirs)
  get_property(sources GLOBAL PROPERTY VORLIX_AUTH_CHECK_SOURCES)
  get_property(layers GLOBAL PROPERTY VORLIX_LAYERS)
  get_property(copy_objects GLOBAL PROPERTY VORLIX_COPY_OBJECTS_${module})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE VORLIX_PAM_DIRS="${pam_dirs}")
  target_link_libraries(${target} PRIVATE ${layers} ${copy_objects})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME vorlix-auth-check RUNTIME_OUTPUT_DIRECTORY ${output_dir})
endfunction()
