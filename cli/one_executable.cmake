# The qz7 program as one executable: the components almost every run opens
# (CLI, core, codecs, back-ends, readers) are linked in from the objects of
# their shared libraries, with the C++ runtime and the compression libraries
# linked statically. A small container's restore is mostly program start-up,
# and each shared library costs mappings, page faults and symbol binding.
# Components with large outside dependencies stay shared libraries opened on
# demand (see cli/src/builtin_exports.cpp). Included at the end of the
# top-level list, once every target exists.
set(qz7_builtin_components
  qz7_cli qz7_core qz7_container qz7_common qz7_codec_kit qz7_queryable qz7_cli_query qz7_page qz7_bundle
  ssh_codec ndjson_derive_codec qz7_ndjson_common osmxml_codec2 log_codec columnar_codec vcf_codec
  jsondoc_codec dicom_codec embed_codec qz7_numeric qjson_multi_codec
  qz7_compression_extra qz7_zlib qz7_bzip2 qz7_brotli_decoder)
foreach(component ${qz7_builtin_components})
  if(NOT TARGET ${component})
    message(FATAL_ERROR "one-executable qz7: component ${component} is not built (configure with -DQZ7_ONE_EXECUTABLE=OFF)")
  endif()
  target_sources(qz7 PRIVATE $<TARGET_OBJECTS:${component}>)
endforeach()
target_sources(qz7 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/builtin_exports.cpp)
target_compile_definitions(qz7 PRIVATE QZ7_ONE_EXECUTABLE)
target_include_directories(qz7 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include ${CMAKE_SOURCE_DIR}/common/include)
target_link_libraries(qz7 PRIVATE nlohmann_json::nlohmann_json ${QZ7_STATIC_ARCHIVES} Threads::Threads ${CMAKE_DL_LIBS})
target_link_options(qz7 PRIVATE -static-libstdc++ -static-libgcc)

# The same program on the shared libraries, for the tests that swap one
# component of an installation for another.
add_executable(qz7_on_shared_libraries ${CMAKE_CURRENT_LIST_DIR}/src/main.cpp)
target_link_libraries(qz7_on_shared_libraries PRIVATE qz7_cli)
if(TARGET e2e_tests)
  add_dependencies(e2e_tests qz7_on_shared_libraries)
endif()
# Nothing of ours is loaded by name at start (plug-ins are opened by full
# path), so the program searches no directory of its own for libc.
set_target_properties(qz7 PROPERTIES SKIP_BUILD_RPATH ON INSTALL_RPATH "")
