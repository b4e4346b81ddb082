# Install layout (GNUInstallDirs) and the two Debian packages (CPack DEB):
#
#   korvane-plugin   korvane.so alone, in the controller's plug-in folder
#   korvane-gateway  korvane-host, korvane-meter-sim, the host library, the
#                    plug-in, docs, the systemd unit and the default site file
#
# scripts/package configures with CMAKE_INSTALL_PREFIX=/usr and runs cpack.
# GNUInstallDirs picks Debian's multiarch library folder (lib/<triplet>) for
# the prefix /usr only in native builds; the controller's cross build gets it
# here.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_PREFIX STREQUAL "/usr"
   AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

set(KORVANE_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/korvane/plugins" CACHE PATH
    "Folder the controller loads device plug-ins from (relative to the prefix, or absolute)")
set(KORVANE_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/korvane" CACHE PATH
    "Folder of the host library, which only korvane-host and korvane-meter-sim use")
set(KORVANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE PATH
    "Folder of the systemd unit (relative to the prefix, or absolute)")

function(korvane_full_path out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()
korvane_full_path(_korvane_plugin_dir "${KORVANE_PLUGIN_DIR}")
korvane_full_path(_korvane_private_dir "${KORVANE_PRIVATE_LIBDIR}")
set(KORVANE_SITE_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/korvane/site.yaml")
set(KORVANE_DOC_DIR "${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/korvane-gateway")

# Everything is found relative to the program, so an unpacked package runs
# where it was unpacked: the host library through $ORIGIN, the plug-in
# through a path the runner takes from its own folder.
file(RELATIVE_PATH _korvane_bin_to_private "${CMAKE_INSTALL_FULL_BINDIR}" "${_korvane_private_dir}")
file(RELATIVE_PATH _korvane_bin_to_plugin "${CMAKE_INSTALL_FULL_BINDIR}" "${_korvane_plugin_dir}/korvane.so")
set_target_properties(korvane-host korvane-meter-sim PROPERTIES
  INSTALL_RPATH "$ORIGIN/${_korvane_bin_to_private}")
target_compile_definitions(korvane_runner PRIVATE KORVANE_INSTALLED_PLUGIN="${_korvane_bin_to_plugin}")

# The plug-in package.
install(TARGETS korvane LIBRARY DESTINATION "${KORVANE_PLUGIN_DIR}" COMPONENT plugin)
# The gateway package.
install(TARGETS korvane LIBRARY DESTINATION "${KORVANE_PLUGIN_DIR}" COMPONENT gateway)
install(TARGETS korvane-host korvane-meter-sim RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT gateway)
install(TARGETS korvane_host LIBRARY DESTINATION "${KORVANE_PRIVATE_LIBDIR}" COMPONENT gateway)
set(KORVANE_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
configure_file(packaging/korvane-host.service.in korvane-host.service @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/korvane-host.service"
        DESTINATION "${KORVANE_SYSTEMD_UNIT_DIR}" COMPONENT gateway)
install(FILES packaging/site.yaml
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/korvane" COMPONENT gateway)
# The default site's meter: the mode-1 example device, so that the service
# runs and `check --site` passes from the first start.
set(KORVANE_DEFAULT_DEVICE_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/korvane/devices/meter-1")
install(FILES examples/mode1/device.json DESTINATION "${KORVANE_DEFAULT_DEVICE_DIR}" COMPONENT gateway)
install(FILES examples/mode1/ini/korvane.yaml DESTINATION "${KORVANE_DEFAULT_DEVICE_DIR}/ini"
        COMPONENT gateway)
install(FILES packaging/logrotate RENAME korvane-gateway
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d" COMPONENT gateway)
# The README with the pages it links to, in the same folders, so that its
# links work where it is installed.
install(FILES README.md DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/korvane-gateway" COMPONENT gateway)
install(DIRECTORY docs/ DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/korvane-gateway/docs"
        COMPONENT gateway FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES bench/README.md DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/korvane-gateway/bench"
        COMPONENT gateway)
if(EXISTS "${PROJECT_SOURCE_DIR}/examples")
  install(DIRECTORY examples/ DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/korvane-gateway/examples"
          COMPONENT gateway)
endif()

# Copyright and changelog in each package's doc folder, manual pages in the
# gateway; compressed as Debian wants them (gzip -9n: no name, no time stamp).
file(STRINGS packaging/changelog _korvane_changelog_head LIMIT_COUNT 1)
if(NOT _korvane_changelog_head MATCHES "^korvane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/packaging")
foreach(name changelog korvane-host.1 korvane-meter-sim.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/packaging/${name}")
  execute_process(COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/packaging/${name}"
                  OUTPUT_FILE "${PROJECT_BINARY_DIR}/packaging/${name}.gz"
                  RESULT_VARIABLE _korvane_gzip)
  if(NOT _korvane_gzip EQUAL 0)
    message(FATAL_ERROR "gzip of packaging/${name} failed")
  endif()
endforeach()
install(FILES "${PROJECT_BINARY_DIR}/packaging/korvane-host.1.gz" "${PROJECT_BINARY_DIR}/packaging/korvane-meter-sim.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT gateway)
foreach(component plugin gateway)
  install(FILES packaging/copyright "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/korvane-${component}" COMPONENT ${component})
endforeach()

# Files under /etc are conffiles: an upgrade keeps the user's edits.
file(WRITE "${PROJECT_BINARY_DIR}/packaging/conffiles"
     "${KORVANE_SITE_FILE}\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/korvane-gateway\n"
     "${KORVANE_DEFAULT_DEVICE_DIR}/device.json\n${KORVANE_DEFAULT_DEVICE_DIR}/ini/korvane.yaml\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "korvane developers")
set(CPACK_PACKAGE_CONTACT "korvane developers <korvane@example.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin gateway)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t "${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # The libraries unpacked by scripts/armhf-deps (libmosquitto, cpp-httplib):
  # dpkg-shlibdeps finds them there, and their packages' dependency
  # information in the prefix's DEBIAN/ folder.
  if(KORVANE_ARMHF_PREFIX)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${KORVANE_ARMHF_PREFIX}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
endif()

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME korvane-plugin)
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION
    "meter driver plug-in (korvane.so) for the cabinet controller
The device-driver plug-in a power-distribution cabinet controller loads
through its one entry point, get_providers, to drive multi-function meters
over Modbus RTU. It takes the controller framework's symbols, JsonCpp and
yaml-cpp from the process that loads it.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME korvane-gateway)
# The outputs' libraries are stated as well as computed: the gateway is the
# build with the MQTT output and the live page, whichever of its programs
# links them. The run-time package names follow Debian's (soname and
# version of the library found).
set(_korvane_gateway_depends adduser)
if(TARGET korvane_mqtt)
  # libmosquitto.so.1 for the 2.x series, in the package libmosquitto1.
  list(APPEND _korvane_gateway_depends "libmosquitto1 (>= ${MOSQUITTO_VERSION})")
endif()
# The live page is Boost.Beast, header-only: no run-time library.
list(JOIN _korvane_gateway_depends ", " CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SUGGESTS logrotate)
# The gateway carries the plug-in at the same path.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONFLICTS korvane-plugin)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_REPLACES korvane-plugin)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_PROVIDES korvane-plugin)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/packaging/conffiles"
    "${PROJECT_SOURCE_DIR}/packaging/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_COMPONENT_GATEWAY_DESCRIPTION
    "meter gateway: korvane-host as a service, with the driver plug-in
Runs the korvane.so plug-in as the cabinet controller does, polling the
meters of the RS-485 lines in /etc/korvane/site.yaml (as installed, the
built-in simulated meter) as the system service korvane-host. Includes the
simulator korvane-meter-sim and the stand-in host library.")

include(CPack)
