# Writes ondrix.pc for the prefix being installed to. Run by `cmake
# --install` (see src/CMakeLists.txt) with ONDRIX_PC_TEMPLATE, ONDRIX_PC_OUTPUT,
# ONDRIX_PC_VERSION and the library and include folders (ONDRIX_PC_LIBDIR,
# ONDRIX_PC_INCLUDEDIR, relative to the prefix unless absolute) set.
set(ONDRIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${ONDRIX_PC_${_kind}}")
    set(ONDRIX_PC_${_kind}_PATH "${ONDRIX_PC_${_kind}}")
  else()
    set(ONDRIX_PC_${_kind}_PATH "\${prefix}/${ONDRIX_PC_${_kind}}")
  endif()
endforeach()
configure_file("${ONDRIX_PC_TEMPLATE}" "${ONDRIX_PC_OUTPUT}" @ONLY)
