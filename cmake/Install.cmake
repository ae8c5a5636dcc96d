# Installation in the GNU places: cmake --install <build> [--prefix <dir>]. The programs of the
# stack, the radio interface library with the host platform library that they load, the example
# configuration of device init (its paths pointing at the installed programs), rilc's manual page
# and its bash completion.
include(GNUInstallDirs)

set(_ombrix_programs rilc rild ombrix-init getprop setprop pppd_gprs ombrix-modem-sim modemctl ombrix-phone)
set(_ombrix_libraries ombrix-ril hostplatform)
set(_ombrix_install_programs)
foreach(t ${_ombrix_programs})
  if(TARGET ${t})
    list(APPEND _ombrix_install_programs ${t})
  endif()
endforeach()

# Installed programs find the host platform library beside the installed library, wherever the
# prefix is.
file(RELATIVE_PATH _ombrix_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${_ombrix_install_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${_ombrix_bin_to_lib}")
set_target_properties(${_ombrix_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ${_ombrix_install_programs} ${_ombrix_libraries}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(TARGET rilc-man)
  install(FILES ${PROJECT_BINARY_DIR}/host/rilc/rilc.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(TARGET rilc)
  # bash-completion loads completions/<command> on first use of the command.
  install(FILES ${PROJECT_SOURCE_DIR}/host/rilc/completion/rilc
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

# The example's "${OMBRIX_BUILD}/<folder>/<program>" paths become the installed ones, under the
# prefix given at install time (cmake/InstallExample.cmake).
set(_ombrix_example ${PROJECT_SOURCE_DIR}/host/init/ombrix-init.rc.example)
if(EXISTS ${_ombrix_example})
  install(CODE "
    set(OMBRIX_EXAMPLE \"${_ombrix_example}\")
    set(OMBRIX_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(OMBRIX_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(OMBRIX_EXAMPLE_DIR \"${CMAKE_INSTALL_DOCDIR}/examples\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallExample.cmake\")")
endif()
