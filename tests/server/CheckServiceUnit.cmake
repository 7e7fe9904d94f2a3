# Fails unless the zel-server unit UNIT holds its hardening and its run and
# reload lines, and, where systemd-analyze is installed, `systemd-analyze
# verify` accepts a copy that runs the built SERVER with the config CONFIG.
# Without systemd-analyze, every key must be one of the known ones below.
cmake_minimum_required(VERSION 3.16)
file(STRINGS ${UNIT} lines)

set(required
  "ExecStart=/usr/bin/zel-server --config /etc/zel/zel-server.conf"
  "ExecReload=/bin/kill -HUP $MAINPID"
  "Restart=on-failure"
  "DynamicUser=yes"
  "NoNewPrivileges=yes"
  "PrivateTmp=yes"
  "ProtectSystem=strict"
  "ProtectHome=yes"
  "CapabilityBoundingSet="
  "AmbientCapabilities="
  "PrivateDevices=yes"
  "ProtectKernelTunables=yes"
  "ProtectKernelModules=yes"
  "ProtectControlGroups=yes"
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"
  "RestrictNamespaces=yes"
  "LockPersonality=yes"
  "MemoryDenyWriteExecute=yes"
  "SystemCallFilter=@system-service"
  "WantedBy=multi-user.target")
foreach(line IN LISTS required)
  list(FIND lines "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${UNIT} lacks the line '${line}'")
  endif()
endforeach()

# Keys systemd 252 knows in the sections the unit uses.
set(known_Unit Description Documentation After Before Wants Requires)
set(known_Service Type ExecStart ExecReload Restart RestartPreventExitStatus LimitNOFILE DynamicUser
  SupplementaryGroups NoNewPrivileges CapabilityBoundingSet AmbientCapabilities PrivateTmp PrivateDevices
  ProtectSystem ProtectHome ProtectKernelTunables ProtectKernelModules ProtectControlGroups
  RestrictAddressFamilies RestrictNamespaces LockPersonality MemoryDenyWriteExecute SystemCallFilter
  SystemCallArchitectures ProtectClock ProtectKernelLogs ProtectHostname RestrictRealtime UMask)
set(known_Install WantedBy)
set(section "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  elseif(line MATCHES "^\\[([A-Za-z]+)\\]$")
    set(section ${CMAKE_MATCH_1})
    if(NOT DEFINED known_${section})
      message(FATAL_ERROR "${UNIT}: unknown section [${section}]")
    endif()
  elseif(line MATCHES "^([A-Za-z]+)=")
    list(FIND known_${section} ${CMAKE_MATCH_1} at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${UNIT}: key ${CMAKE_MATCH_1} is not a known key of [${section}]")
    endif()
  else()
    message(FATAL_ERROR "${UNIT}: not a 'Key=value' line: '${line}'")
  endif()
endforeach()

find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  message(STATUS "systemd-analyze not installed: keys checked against the list only")
  return()
endif()
# The copy names the built program and config, which verify wants to exist.
set(copy ${WORK}/zel-server.service)
file(READ ${UNIT} text)
string(REPLACE "/usr/bin/zel-server --config /etc/zel/zel-server.conf" "${SERVER} --config ${CONFIG}" text "${text}")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${copy} "${text}")
execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${copy}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR output MATCHES "${copy}")
  message(FATAL_ERROR "systemd-analyze verify ${copy} (status ${status}):\n${output}")
endif()
message(STATUS "${UNIT}: required lines present, keys known, systemd-analyze verify clean")
