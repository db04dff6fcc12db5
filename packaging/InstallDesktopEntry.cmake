# Part of `cmake --install`: writes the desktop entry with the launcher's
# full path under the prefix in force, and installs it.
if(IS_ABSOLUTE "${ROTOKAM_BINDIR}")
  set(launcher "${ROTOKAM_BINDIR}/rotokam-launch")
else()
  set(launcher "${CMAKE_INSTALL_PREFIX}/${ROTOKAM_BINDIR}/rotokam-launch")
endif()

# The Exec key's rules: a path of plain characters stands as it is; any
# other is quoted, with \ " ` $ escaped inside the quotes; % is doubled;
# and, as in every string value, each backslash is written twice.
string(REPLACE "%" "%%" exec "${launcher}")
if(NOT exec MATCHES "^[A-Za-z0-9/._+,:@=%-]+$")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
if(exec MATCHES "\n")
  message(FATAL_ERROR "The desktop entry cannot name a launcher whose path has a line break: ${launcher}")
endif()

set(ROTOKAM_DESKTOP_EXEC "${exec}")
configure_file("${ROTOKAM_DESKTOP_IN}" "${ROTOKAM_DESKTOP_OUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ROTOKAM_APPLICATIONS_DIR}" TYPE FILE FILES "${ROTOKAM_DESKTOP_OUT}")
