# The Debian package (cpack -G DEB in the build tree): the installation of
# HALVEX_ROOT, and outside it the systemd unit, the man page, the MIB where
# net-snmp looks for MIBs and a halvex-agent link on the PATH. These system
# files belong to the component "system", which only the package installs:
# "cmake --install" of a build lays out HALVEX_ROOT alone.

set(HALVEX_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(HALVEX_UNIT_DIR /usr/lib/systemd/system)

# The unit may write the installation directory and, beside the private
# /tmp and /var/tmp it gets, a temporary directory elsewhere.
set(HALVEX_UNIT_WRITABLE "${HALVEX_ROOT}")
if(NOT HALVEX_TMPDIR MATCHES "^/(var/)?tmp(/|$)")
  string(APPEND HALVEX_UNIT_WRITABLE " ${HALVEX_TMPDIR}")
endif()
if(HALVEX_EXPLICIT_PASSWORDS)
  set(HALVEX_OWN_PASSWORDS no)
else()
  set(HALVEX_OWN_PASSWORDS yes)
endif()
string(REGEX REPLACE "^/" "" HALVEX_ROOT_RELATIVE "${HALVEX_ROOT}")
string(TIMESTAMP HALVEX_COPYRIGHT_YEAR "%Y" UTC)
string(TIMESTAMP HALVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
# The vendored MD5 script's licence, as a copyright file's licence text.
file(STRINGS ${CMAKE_SOURCE_DIR}/install/httpd/htdocs/lib/md5/LICENSE.txt md5_license)
set(HALVEX_MD5_LICENSE "")
foreach(line IN LISTS md5_license)
  if(line STREQUAL "")
    string(APPEND HALVEX_MD5_LICENSE " .\n")
  else()
    string(APPEND HALVEX_MD5_LICENSE " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" HALVEX_MD5_LICENSE "${HALVEX_MD5_LICENSE}")

configure_file(${CMAKE_SOURCE_DIR}/packaging/halvex-agent.service.in ${HALVEX_PACKAGING_DIR}/halvex-agent.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${HALVEX_PACKAGING_DIR}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${HALVEX_PACKAGING_DIR}/changelog @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/lintian-overrides.in ${HALVEX_PACKAGING_DIR}/lintian-overrides @ONLY)

# The command files, templates and examples are the administrator's to edit:
# conffiles, which dpkg keeps on an upgrade (and asks about when the shipped
# one changed).
set(conffiles "")
foreach(entry ${HALVEX_HOST_COMMANDS} ${HALVEX_HOST_TEMPLATES} ${HALVEX_COMMAND_EXAMPLES})
  string(REGEX REPLACE "\\|.*" "" name "${entry}")
  string(APPEND conffiles "${HALVEX_ROOT}/command/${name}\n")
endforeach()
file(WRITE ${HALVEX_PACKAGING_DIR}/control/conffiles "${conffiles}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/halvex-agent.8.in ${HALVEX_PACKAGING_DIR}/halvex-agent.8 @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script}.in ${HALVEX_PACKAGING_DIR}/control/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

add_custom_command(OUTPUT ${HALVEX_PACKAGING_DIR}/halvex-agent.8.gz
  COMMAND gzip -9n -c ${HALVEX_PACKAGING_DIR}/halvex-agent.8 > ${HALVEX_PACKAGING_DIR}/halvex-agent.8.gz
  DEPENDS ${HALVEX_PACKAGING_DIR}/halvex-agent.8
  COMMENT "Compressing the man page")
add_custom_command(OUTPUT ${HALVEX_PACKAGING_DIR}/changelog.gz
  COMMAND gzip -9n -c ${HALVEX_PACKAGING_DIR}/changelog > ${HALVEX_PACKAGING_DIR}/changelog.gz
  DEPENDS ${HALVEX_PACKAGING_DIR}/changelog
  COMMENT "Compressing the changelog")
add_custom_target(halvex-man-page ALL DEPENDS ${HALVEX_PACKAGING_DIR}/halvex-agent.8.gz ${HALVEX_PACKAGING_DIR}/changelog.gz)

# /usr/sbin/halvex-agent points into the installation by a relative path.
file(RELATIVE_PATH HALVEX_SBIN_LINK /usr/sbin ${HALVEX_ROOT}/halvex-agent)
file(CREATE_LINK ${HALVEX_SBIN_LINK} ${HALVEX_PACKAGING_DIR}/halvex-agent SYMBOLIC)

install(FILES ${HALVEX_PACKAGING_DIR}/halvex-agent.service DESTINATION ${HALVEX_UNIT_DIR}
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${HALVEX_PACKAGING_DIR}/halvex-agent.8.gz DESTINATION /usr/share/man/man8
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/install/mib/CORVANE-AGENT-MIB.txt DESTINATION /usr/share/snmp/mibs
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${HALVEX_PACKAGING_DIR}/halvex-agent DESTINATION /usr/sbin COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${HALVEX_PACKAGING_DIR}/copyright ${HALVEX_PACKAGING_DIR}/changelog.gz DESTINATION /usr/share/doc/halvex
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${HALVEX_PACKAGING_DIR}/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME halvex
        COMPONENT system EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvex)
set(CPACK_PACKAGE_VENDOR halvex)
set(CPACK_PACKAGE_CONTACT "${HALVEX_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVEX_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${HALVEX_PACKAGE_HOMEPAGE}")
# The binary ships without its symbol table.
set(CPACK_STRIP_FILES ON)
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
# The tools the command files call: ssh (ESXi), virsh (KVM), xl (Xen), and
# net-snmp's tools for trying the agent.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-client, libvirt-clients, xen-utils, snmp")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${HALVEX_PACKAGING_DIR}/control/postinst ${HALVEX_PACKAGING_DIR}/control/prerm ${HALVEX_PACKAGING_DIR}/control/postrm
  ${HALVEX_PACKAGING_DIR}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# One package holding the installation and the system files.
set(CPACK_COMPONENTS_ALL Unspecified system)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
