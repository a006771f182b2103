# Install-time step (see the top-level list): copies the Arrow libraries of
# the pyarrow wheel that the installed programs and plug-ins load into
# lib/qz7. Expects QZ7_ARROW_LIB_DIR, QZ7_INSTALL_BINDIR, QZ7_INSTALL_LIBDIR.
set(_qz7_bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QZ7_INSTALL_BINDIR}")
file(GLOB _qz7_installed LIST_DIRECTORIES false "${_qz7_bin}/*")
set(_qz7_programs "")
set(_qz7_plugins "")
foreach(_f ${_qz7_installed})
  if(_f MATCHES "\\.so$")
    list(APPEND _qz7_plugins "${_f}")
  else()
    list(APPEND _qz7_programs "${_f}")
  endif()
endforeach()
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${_qz7_programs}
  MODULES ${_qz7_plugins}
  RESOLVED_DEPENDENCIES_VAR _qz7_found
  UNRESOLVED_DEPENDENCIES_VAR _qz7_missing
  DIRECTORIES "${QZ7_ARROW_LIB_DIR}"
  PRE_INCLUDE_REGEXES "^lib(arrow|parquet)"
  PRE_EXCLUDE_REGEXES ".*")
if(_qz7_missing)
  message(FATAL_ERROR "Arrow libraries not found in ${QZ7_ARROW_LIB_DIR}: ${_qz7_missing}")
endif()
foreach(_lib ${_qz7_found})
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${QZ7_INSTALL_LIBDIR}" TYPE SHARED_LIBRARY
       FOLLOW_SYMLINK_CHAIN FILES "${_lib}")
endforeach()
