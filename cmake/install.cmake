# Install rules. Linux: the window (a plain program), its helper zandrel-helper (its owner group, mode
# and capabilities are set by the package's postinst), the images in the data folder, the desktop entry,
# the icon, the polkit action that runs the helper through pkexec, and the .deb package. Windows: one
# folder that runs as it is (the zip of scripts/package-windows.sh): the program beside its images, the
# Qt DLLs and plugins it loads and the MinGW runtime.

set(ZANDREL_IMAGES ${PROJECT_SOURCE_DIR}/resources/logo.svg ${PROJECT_SOURCE_DIR}/resources/check.png)

if(WIN32)
  install(TARGETS zandrel RUNTIME DESTINATION .)
  install(FILES ${ZANDREL_IMAGES} ${PROJECT_SOURCE_DIR}/resources/windows/LIESMICH.txt DESTINATION .)
  # What a deployment tool would gather, named here: the Qt libraries the program links, and the plugins
  # Qt loads at run time from the folders beside the program (the platform, the native style, and the
  # image formats beyond the built-in PNG).
  install(IMPORTED_RUNTIME_ARTIFACTS Qt6::Core Qt6::Gui Qt6::Widgets RUNTIME DESTINATION .)
  install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QWindowsIntegrationPlugin LIBRARY DESTINATION platforms)
  install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QWindowsVistaStylePlugin LIBRARY DESTINATION styles)
  install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QICOPlugin Qt6::QGifPlugin Qt6::QJpegPlugin
          LIBRARY DESTINATION imageformats)
  # The MinGW runtime that the program and Qt share, from the compiler that built them.
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE path
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      message(FATAL_ERROR "${dll}: ${CMAKE_CXX_COMPILER} does not know it")
    endif()
    file(REAL_PATH "${path}" path)
    install(FILES "${path}" DESTINATION .)
    # Shipped as they are the runtime carries its debug symbols (libstdc++ some 20 MB of them).
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
                    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${CMAKE_INSTALL_PREFIX}/${dll}\"
                                    COMMAND_ERROR_IS_FATAL ANY)
                  endif()")
  endforeach()
  return()
endif()

set(ZANDREL_INSTALLED_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/zandrel)
set(ZANDREL_INSTALLED_HELPER ${CMAKE_INSTALL_FULL_LIBEXECDIR}/zandrel/zandrel-helper)
set(ZANDREL_POLKIT_ACTION de.zandrel.zandrel.configure-network)

# The window holds no right: anyone may run it.
install(TARGETS zandrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# 0750: postinst gives the helper to the group netdev with the capabilities; until then only root runs it.
install(TARGETS zandrel-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zandrel
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES ${ZANDREL_IMAGES} DESTINATION ${CMAKE_INSTALL_DATADIR}/zandrel)
install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/zandrel.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME zandrel.conf)
install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/zandrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/logo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME zandrel.svg)
configure_file(${PROJECT_SOURCE_DIR}/resources/linux/zandrel.policy.in
               ${PROJECT_BINARY_DIR}/${ZANDREL_POLKIT_ACTION}.policy @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${ZANDREL_POLKIT_ACTION}.policy DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)

# The .deb: Depends from the libraries the program links (dpkg-shlibdeps) plus what it runs.
configure_file(${PROJECT_SOURCE_DIR}/resources/linux/postinst.in ${PROJECT_BINARY_DIR}/debian/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zandrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zandrel <zandrel@zandrel.de>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "switches a network adapter between IPv4 configurations, serves DHCP")
set(CPACK_PACKAGE_DESCRIPTION "Zandrel switches one network adapter between IPv4 configurations in one
click (static address, subnet mask and gateway, or DHCP), keeps a table of named address presets and
runs a small DHCP server on the adapter. Members of the group netdev run it without a password prompt.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.zandrel.de/zandrel/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# udhcpc: DHCP on the adapter; pkexec: the helper for users it cannot carry the rights for; libqt6svg6: the plugins that load the
# SVG icon (loaded at run time, so dpkg-shlibdeps cannot see them); libcap2-bin and passwd: postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "udhcpc, pkexec, libqt6svg6, libcap2-bin, passwd")
# ieee-data: the device makers the lease list names; iputils-ping: the lease list's "Ping". Without
# them the list names no maker and the ping says it cannot start.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ieee-data, iputils-ping")
file(COPY ${PROJECT_SOURCE_DIR}/resources/linux/postrm DESTINATION ${PROJECT_BINARY_DIR}/debian
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
