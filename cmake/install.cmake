# make install and make package: orvserver installs as one self-contained
# tree (by default /opt/orvserver): the program with its plugins/ folder
# (the MQTT bridge, idle until configured; the operator adds plugins) and
# core.xml beside it, the example plugins, the plugin SDK header and the
# bridge's envelope header. Outside the tree go the systemd
# unit and the pkg-config file, where systemd and pkg-config look.
#
# Components: "server" (program, plugins/, examples, unit, the script that
# makes the service's user) and "dev" (the header, the example sources, the
# pkg-config file), packaged by CPack as the Debian packages orvserver (of
# each build's architecture: amd64 from the x86-64 build, i386 from the
# i386 build) and orvserver-dev (architecture all, from the x86-64 build
# only: it serves both).

set(ORV_VERSION ${PROJECT_VERSION})
set(ORV_TREE /opt/orvserver)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${ORV_TREE} CACHE PATH "where the server's tree is installed" FORCE)
endif()
set(ORV_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "where the systemd unit is installed")
set(ORV_PKGCONFIG_DIR /usr/share/pkgconfig CACHE PATH "where the pkg-config file is installed")

install(TARGETS orvserver RUNTIME DESTINATION . COMPONENT server)
# The folder the core loads plugins from: empty.
install(DIRECTORY DESTINATION plugins COMPONENT server)
if(ORV_EXAMPLE_TARGETS)
  install(TARGETS ${ORV_EXAMPLE_TARGETS} LIBRARY DESTINATION examples COMPONENT server)
endif()
# The plugins shipped with the server (the MQTT bridge) go into plugins/,
# with an example of their configuration; without the configuration the
# bridge stays idle.
if(ORV_BRIDGE_TARGETS)
  install(TARGETS ${ORV_BRIDGE_TARGETS} LIBRARY DESTINATION plugins COMPONENT server)
  install(FILES bridges/mqtt/mqtt-bridge.conf.example DESTINATION plugins COMPONENT server)
  # A shared broker's configuration for the bridges (mosquitto).
  install(DIRECTORY docs/examples/mosquitto DESTINATION examples COMPONENT server)
  # The status plugin's configuration: loopback only, as shipped.
  install(FILES bridges/status-http/status-http.conf.example DESTINATION plugins
    RENAME status-http.conf COMPONENT server)
endif()
install(FILES include/orvplugin.h include/orvenvelope.h DESTINATION include COMPONENT dev)
install(FILES ${ORV_EXAMPLES} DESTINATION examples/src COMPONENT dev)

# The unit and the pkg-config file name the tree: they are made at install
# time, for the prefix the tree is installed under (cmake --install
# --prefix, or CPack's).
set(ORV_INSTALL_GENERATED ${CMAKE_BINARY_DIR}/install-generated)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ORV_SYSCALL_ARCHITECTURES x86)
else()
  set(ORV_SYSCALL_ARCHITECTURES native)
endif()
foreach(component server dev)
  install(CODE "
    set(ORV_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(ORV_SYSCALL_ARCHITECTURES \"${ORV_SYSCALL_ARCHITECTURES}\")
    set(ORV_VERSION \"${ORV_VERSION}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/orvserver.service.in\"
                   \"${ORV_INSTALL_GENERATED}/${component}/orvserver.service\" @ONLY)
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/orvplugin.pc.in\"
                   \"${ORV_INSTALL_GENERATED}/${component}/orvplugin.pc\" @ONLY)
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/setup-service-user.in\"
                   \"${ORV_INSTALL_GENERATED}/${component}/setup-service-user\" @ONLY)
  " COMPONENT ${component})
endforeach()
install(PROGRAMS ${ORV_INSTALL_GENERATED}/server/setup-service-user
  DESTINATION . COMPONENT server)
install(FILES ${ORV_INSTALL_GENERATED}/server/orvserver.service
  DESTINATION ${ORV_SYSTEMD_UNIT_DIR} COMPONENT server)
install(FILES ${ORV_INSTALL_GENERATED}/dev/orvplugin.pc
  DESTINATION ${ORV_PKGCONFIG_DIR} COMPONENT dev)

# Debian packages: dependencies come from the libraries the program and the
# examples link (dpkg-shlibdeps), of the build's own architecture; on an
# amd64 machine the i386 package's come through multiarch
# (dpkg --add-architecture i386).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvserver)
set(CPACK_PACKAGE_VERSION ${ORV_VERSION})
set(CPACK_PACKAGE_VENDOR orvserver)
set(CPACK_PACKAGE_CONTACT "orvserver developers <orvserver@localhost>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${ORV_TREE})
set(CPACK_STRIP_FILES ON)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ORV_PACKAGE_BUILD_NOTE "
This is the 32-bit build, for 32-bit plugins.")
  # The machine that builds is amd64: the architecture is the program's.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  set(CPACK_COMPONENTS_ALL server)
else()
  set(CPACK_COMPONENTS_ALL server dev)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME orvserver)
set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS ON)
# The first line of a description is the synopsis.
set(CPACK_DEBIAN_SERVER_DESCRIPTION "core process of a video-surveillance server
orvserver is a plugin host and in-process message bus: it loads the
plugins in ${ORV_TREE}/plugins and carries messages between them. It
runs as a service (systemd unit orvserver.service, as the system user
orvserver, its state in /var/lib/orvserver) and logs to syslog.
Example plugins are in ${ORV_TREE}/examples.${ORV_PACKAGE_BUILD_NOTE}")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME orvserver-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "pkg-config")
set(CPACK_DEBIAN_DEV_DESCRIPTION "plugin SDK of the orvserver core
The header orvplugin.h that plugins of orvserver are built against, a
pkg-config file (orvplugin) naming it and the server's plugins folder,
and the sources of the example plugins.")

include(CPack)
