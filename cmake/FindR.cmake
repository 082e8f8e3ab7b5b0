# Locates R's headers and shared library through R itself, so the native
# tests link the same libR that the package is installed against.
#   R_EXECUTABLE, R_HOME, R_INCLUDE_DIR, R_LIBRARY; target R::R
find_program(R_EXECUTABLE NAMES R)
if(R_EXECUTABLE)
  execute_process(COMMAND ${R_EXECUTABLE} RHOME
                  OUTPUT_VARIABLE R_HOME OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${R_EXECUTABLE} --vanilla --slave -e "cat(R.home('include'))"
                  OUTPUT_VARIABLE R_INCLUDE_HINT OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
find_path(R_INCLUDE_DIR R.h HINTS ${R_INCLUDE_HINT} /usr/share/R/include ${R_HOME}/include)
find_library(R_LIBRARY NAMES R HINTS ${R_HOME}/lib /usr/lib/R/lib)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(R REQUIRED_VARS R_EXECUTABLE R_HOME R_INCLUDE_DIR R_LIBRARY)
if(R_FOUND AND NOT TARGET R::R)
  add_library(R::R UNKNOWN IMPORTED)
  set_target_properties(R::R PROPERTIES
    IMPORTED_LOCATION ${R_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${R_INCLUDE_DIR})
endif()
