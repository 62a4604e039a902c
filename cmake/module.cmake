# SPDX-License-Identifier: LGPL-2.1-or-later
# vorlix_module_copy(<copy> <data folder> <locale folder> <log socket> <crypto library>):
# what one copy of the module fixes when it is built: the layers' per-copy
# sources (their VORLIX_PER_COPY_SOURCES), compiled with that copy's folder
# of data files and of catalogues, the GM helpers' log socket and the crypto
# library they load (see gm/system_paths.cpp). One object library a layer,
# <copy>_<folder>, counted among the layer's objects for the layer check;
# the global property VORLIX_COPY_OBJECTS_<copy> names them all, for what
# links that copy's insides (the module, the check command, the tests'
# inner parts, the fuzz targets).
function(vorlix_module_copy copy data_dir locale_dir log_socket crypto_library)
  set(copy_objects "")
  # Top first, so that the libraries the module needs keep their order in
  # its link (libpam and libsystemd before json-c).
  get_property(layers GLOBAL PROPERTY VORLIX_LAYERS)
  list(REVERSE layers)
  foreach(layer IN LISTS layers)
    get_property(sources TARGET ${layer} PROPERTY VORLIX_PER_COPY_SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_property(folder TARGET ${layer} PROPERTY VORLIX_FOLDER)
    set(objects ${copy}_${folder})
    add_library(${objects} OBJECT ${sources})
    set_target_properties(${objects} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)
    target_compile_definitions(${objects} PRIVATE VORLIX_DATA_DIR="${data_dir}" VORLIX_LOCALE_DIR="${locale_dir}"
                               VORLIX_LOG_SOCKET="${log_socket}" VORLIX_CRYPTO_LIBRARY="${crypto_library}")
    target_link_libraries(${objects} PRIVATE ${layer})
    set_property(GLOBAL APPEND PROPERTY VORLIX_COPIES_${layer} ${objects})
    list(APPEND copy_objects ${objects})
  endforeach()
  set_property(GLOBAL PROPERTY VORLIX_COPY_OBJECTS_${copy} ${copy_objects})
endfunction()

# vorlix_module(<target> <data folder> <locale folder> <output folder> <log socket> [<crypto library>]):
# the module, reading its data files from <data folder> and its catalogues
# from <locale folder>; the GM helpers write their log lines to <log socket>
# and load <crypto library> (libcrypto.so.3 unless given) on first use.
# Its exports are those of the version script VORLIX_VERSION_SCRIPT.
function(vorlix_module target data_dir locale_dir output_dir log_socket)
  set(crypto_library libcrypto.so.3)
  if(ARGC GREATER 5)
    set(crypto_library ${ARGV5})
  endif()
  vorlix_module_copy(${target} "${data_dir}" "${locale_dir}" "${log_socket}" ${crypto_library})
  get_property(copy_objects GLOBAL PROPERTY VORLIX_COPY_OBJECTS_${target})
  get_property(layers GLOBAL PROPERTY VORLIX_LAYERS)
  # Linking the object libraries directly puts their objects into the module;
  # its users only inherit the include folders and libraries.
  add_library(${target} SHARED)
  target_link_libraries(${target} PUBLIC ${layers} PRIVATE ${copy_objects})
  # A caller of the module sees the headers as they are installed.
  target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME pam_vorlix_authentication
    LIBRARY_OUTPUT_DIRECTORY ${output_dir}
    LINK_DEPENDS ${VORLIX_VERSION_SCRIPT})
  # -Bsymbolic-functions: the module's calls of its own exported functions
  # stay inside it, whatever the host or an earlier library defines under
  # the same names (plugin hosts are often linked with --export-dynamic).
  # -z nodelete: libpam unloads a module at every pam_end; this one stays
  # loaded once loaded, as glibc keeps its NSS modules, so that a screen
  # locker's next attempt does not load it, json-c and libgcc_s again.
  # --gc-sections: the linked-in runtime's unused parts stay out, among them
  # its transactional-memory clones, whose weak references the loader would
  # look up, in vain, in every library of the host.
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${VORLIX_VERSION_SCRIPT} -Wl,--no-undefined -Wl,--exclude-libs,ALL
    -Wl,-Bsymbolic-functions -Wl,-z,nodelete -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack
    -Wl,--gc-sections)
  # The sources that come with the linked-in runtime (the global property
  # VORLIX_OWN_RUNTIME_SOURCES) belong to the module alone.
  if(VORLIX_OWN_CXX_RUNTIME)
    get_property(runtime_sources GLOBAL PROPERTY VORLIX_OWN_RUNTIME_SOURCES)
    target_sources(${target} PRIVATE ${runtime_sources})
    target_link_options(${target} PRIVATE -static-libstdc++)
  endif()
endfunction()
