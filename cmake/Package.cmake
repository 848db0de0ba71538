# The Debian package (cpack -G DEB in the build tree): the installation of
# HALVEX_ROOT, and outside it the systemd unit, the man page, the MIB where
# net-snmp looks for MIBs and a halvex-agent link on the PATH. These system
# files belong to the component "system", which only the package installs:
# "cmake --install" of a build lays out HALVEX_ROOT alone.

set(HALVEX_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(HALVEX_UNIT_DIR /usr/lib/systemd/system)

configure_file(${CMAKE_SOURCE_DIR}/packaging/halvex-agent.service.in ${HALVEX_PACKAGING_DIR}/halvex-agent.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/halvex-agent.8.in ${HALVEX_PACKAGING_DIR}/halvex-agent.8 @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script}.in ${HALVEX_PACKAGING_DIR}/control/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

add_custom_command(OUTPUT ${HALVEX_PACKAGING_DIR}/halvex-agent.8.gz
  COMMAND gzip -9n -c ${HALVEX_PACKAGING_DIR}/halvex-agent.8 > ${HALVEX_PACKAGING_DIR}/halvex-agent.8.gz
  DEPENDS ${HALVEX_PACKAGING_DIR}/halvex-agent.8
  COMMENT "Compressing the man page")
add_custom_target(halvex-man-page ALL DEPENDS ${HALVEX_PACKAGING_DIR}/halvex-agent.8.gz)

file(CREATE_LINK ${HALVEX_ROOT}/halvex-agent ${HALVEX_PACKAGING_DIR}/halvex-agent SYMBOLIC)

install(FILES ${HALVEX_PACKAGING_DIR}/halvex-agent.service DESTINATION ${HALVEX_UNIT_DIR}
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${HALVEX_PACKAGING_DIR}/halvex-agent.8.gz DESTINATION /usr/share/man/man8
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/install/mib/CORVANE-AGENT-MIB.txt DESTINATION /usr/share/snmp/mibs
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${HALVEX_PACKAGING_DIR}/halvex-agent DESTINATION /usr/sbin COMPONENT system EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvex)
set(CPACK_PACKAGE_VENDOR halvex)
set(CPACK_PACKAGE_CONTACT "${HALVEX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "power-protection agent: UPS traps to an orderly host shutdown")
set(CPACK_PACKAGE_DESCRIPTION
  "halvex-agent listens to the SNMP traps of UPS network cards and, when power\n"
  "fails, counts down, warns the users, shuts down virtual machines and\n"
  "finally shuts down, powers off or hibernates the host. It keeps an event\n"
  "log, serves a web interface over HTTP and HTTPS, answers SNMP and forwards\n"
  "traps. It runs as the systemd service halvex-agent.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "snmp, openssh-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${HALVEX_PACKAGING_DIR}/control/postinst ${HALVEX_PACKAGING_DIR}/control/prerm ${HALVEX_PACKAGING_DIR}/control/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# One package holding the installation and the system files.
set(CPACK_COMPONENTS_ALL Unspecified system)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
