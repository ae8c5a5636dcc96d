# Run by cmake --install: writes the example configuration of device init with its build paths
# ("${OMBRIX_BUILD}/<folder>/<program>") turned into the installed programs and library.
# Given OMBRIX_EXAMPLE, OMBRIX_BINDIR, OMBRIX_LIBDIR and OMBRIX_EXAMPLE_DIR (relative to the prefix
# unless absolute).
foreach(v BINDIR LIBDIR EXAMPLE_DIR)
  if(IS_ABSOLUTE "${OMBRIX_${v}}")
    set(_${v} "${OMBRIX_${v}}")
  else()
    set(_${v} "${CMAKE_INSTALL_PREFIX}/${OMBRIX_${v}}")
  endif()
endforeach()
file(READ "${OMBRIX_EXAMPLE}" _text)
string(REGEX REPLACE "\\\${OMBRIX_BUILD}/[^ \n]*/([^/ \n]+\\.so)" "${_LIBDIR}/\\1" _text "${_text}")
string(REGEX REPLACE "\\\${OMBRIX_BUILD}/[^ \n]*/([^/ \n]+)" "${_BINDIR}/\\1" _text "${_text}")
set(_dest "$ENV{DESTDIR}${_EXAMPLE_DIR}/ombrix-init.rc.example")
message(STATUS "Installing: ${_dest}")
file(WRITE "${_dest}" "${_text}")
