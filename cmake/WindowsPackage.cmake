# The Windows package (cpack -G ZIP in the Windows build folder): one folder
# with VlmGDAL.dll, GDAL's DLL, vlmview.exe, the filter file and GDAL's and PROJ's data.

# The cross-built dependencies' prefix, from where GDAL's package config was found.
get_filename_component(VLM_GDAL_PREFIX "${GDAL_DIR}/../../.." ABSOLUTE)
# The library points GDAL and PROJ at share/gdal and share/proj beside itself
# when they hold these files.
foreach(required share/gdal/gdalvrt.xsd share/proj/proj.db gdal-formats.txt licenses/gdal.txt
                 licenses/runtime/winpthreads.txt)
  if(NOT EXISTS "${VLM_GDAL_PREFIX}/${required}")
    message(FATAL_ERROR "${VLM_GDAL_PREFIX} lacks ${required}: not a prefix of scripts/windows/deps.sh")
  endif()
endforeach()

install(IMPORTED_RUNTIME_ARTIFACTS GDAL::GDAL RUNTIME DESTINATION .)
install(DIRECTORY ${VLM_GDAL_PREFIX}/share/gdal ${VLM_GDAL_PREFIX}/share/proj DESTINATION share)
# The README lists the formats GDAL reads, from its driver listing
# ("  NAME -raster- (rw+v): Long name"; r: it reads), and the licences of the
# libraries in its DLL and of the compiler's runtime.
file(STRINGS "${VLM_GDAL_PREFIX}/gdal-formats.txt" VLM_DRIVER_LINES REGEX "^  [^ ]+ -[a-z, ]+- \\(r")
set(VLM_GDAL_FORMATS "")
foreach(line IN LISTS VLM_DRIVER_LINES)
  if(line MATCHES "^  ([^ ]+) -[a-z, ]+- \\([a-z+]+\\): (.*)$")
    string(APPEND VLM_GDAL_FORMATS "  ${CMAKE_MATCH_2} (${CMAKE_MATCH_1})\n")
  endif()
endforeach()
# Last, those of the MinGW-w64 runtime linked into the DLLs and the program.
foreach(part "" runtime/)
  file(GLOB licence_files "${VLM_GDAL_PREFIX}/licenses/${part}*.txt")
  list(SORT licence_files)
  set(text_of_part "")
  foreach(licence IN LISTS licence_files)
    file(READ "${licence}" text)
    string(APPEND text_of_part "${text}\n")
  endforeach()
  if(part STREQUAL "")
    set(VLM_LICENCES "${text_of_part}")
  else()
    set(VLM_RUNTIME_LICENCES "${text_of_part}")
  endif()
endforeach()
# Windows line ends, for Notepad and friends.
configure_file(packaging/README-windows.txt.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt
  @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME VlmGDAL-${PROJECT_VERSION}-win64)
# The archive unpacks into a folder of that name, the files at its top.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
unset(CPACK_PACKAGING_INSTALL_PREFIX)
