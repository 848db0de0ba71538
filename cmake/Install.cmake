# Lays out a complete installation in HALVEX_ROOT: the agent binary and all
# installation data of install/ (empty folders included). A stub build
# installs, in place of the command files and templates that act on hosts,
# stubs that only record their calls; the real ones are never copied there.

# Command files and templates that act on the host or on hypervisors.
set(HALVEX_HOST_COMMANDS command.shutdown command.poweroff command.hibernate command.wall
    command.ESX4 command.Xen command.KVM)
set(HALVEX_HOST_TEMPLATES
    "command.ESX65.template|%ls %ls %ls %d"
    "command.ESX5.template|%ls %ls %ls %d"
    "command.ESX65.Exit.template|%ls %ls %ls"
    "command.VMVCenter.template|%s %s %s %s %s %s"
    "command.VMVCenter.Exit.template|%s %s %s %s %s %s")

set(excluded PATTERN ".gitkeep" EXCLUDE)
if(HALVEX_STUB_COMMANDS)
  foreach(name ${HALVEX_HOST_COMMANDS})
    list(APPEND excluded PATTERN ${name} EXCLUDE)
  endforeach()
  foreach(entry ${HALVEX_HOST_TEMPLATES})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(APPEND excluded PATTERN ${name} EXCLUDE)
  endforeach()
endif()

# Command files run as root and templates become such files: root alone may
# read, change or run them. The event command examples are never run as
# they are (the administrator enables a copy) and hold no secret: readable,
# never executable.
set(HALVEX_COMMAND_MODE OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(HALVEX_TEMPLATE_MODE OWNER_READ OWNER_WRITE)
set(HALVEX_EXAMPLE_MODE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(HALVEX_COMMAND_EXAMPLES notify.mail.example notify.webhook.example)

install(TARGETS halvex-agent RUNTIME DESTINATION ${HALVEX_ROOT})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/install/ DESTINATION ${HALVEX_ROOT} USE_SOURCE_PERMISSIONS
        ${excluded} PATTERN command EXCLUDE)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/install/command/ DESTINATION ${HALVEX_ROOT}/command
        FILE_PERMISSIONS ${HALVEX_COMMAND_MODE} ${excluded}
        PATTERN "*.template" PERMISSIONS ${HALVEX_TEMPLATE_MODE}
        PATTERN "*.example" PERMISSIONS ${HALVEX_EXAMPLE_MODE})

if(HALVEX_STUB_COMMANDS)
  set(HALVEX_STUB_LOG "${HALVEX_ROOT}/stub-calls.log")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/stub-command.sh.in ${CMAKE_BINARY_DIR}/stub-command.sh @ONLY)
  foreach(name ${HALVEX_HOST_COMMANDS})
    install(PROGRAMS ${CMAKE_BINARY_DIR}/stub-command.sh DESTINATION ${HALVEX_ROOT}/command RENAME ${name}
            PERMISSIONS ${HALVEX_COMMAND_MODE})
  endforeach()

  # Stub templates: the generated file records the values it was given.
  file(READ ${CMAKE_BINARY_DIR}/stub-command.sh stub_text)
  string(REPLACE "%" "%%" stub_text "${stub_text}")
  string(REPLACE "#!/bin/sh\n" "" stub_body "${stub_text}")
  foreach(entry ${HALVEX_HOST_TEMPLATES})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 conversions)
    file(WRITE ${CMAKE_BINARY_DIR}/stub-templates/${name} "#!/bin/sh\nset -- ${conversions}\n${stub_body}")
    install(FILES ${CMAKE_BINARY_DIR}/stub-templates/${name} DESTINATION ${HALVEX_ROOT}/command
            PERMISSIONS ${HALVEX_TEMPLATE_MODE})
  endforeach()
endif()
