# Install step: writes the desktop entry naming the executable under the prefix
# this install uses (CMAKE_INSTALL_PREFIX here is the one `cmake --install
# --prefix` gave, not the one configured). Set by the caller: VELL_DESKTOP_IN,
# VELL_DESKTOP_OUT, VELL_DESKTOP_BINDIR, VELL_DESKTOP_DATADIR.
set(bindir "${VELL_DESKTOP_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
set(path "${bindir}/vell")
if(path MATCHES "[\n\r\t]")
  message(FATAL_ERROR "A desktop entry cannot name an executable whose path holds control characters: ${path}")
endif()

# Values are strings in which a backslash is written twice; Exec further quotes
# an argument holding anything but plain path characters (escaping " ` $ \
# inside the quotes) and doubles %, which starts a field code.
string(REPLACE "\\" "\\\\" VELL_TRY_EXEC "${path}")
if(path MATCHES "^[A-Za-z0-9/._+-]+$")
  set(exec "${path}")
else()
  string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" exec "${path}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" VELL_EXEC "${exec}")

file(READ "${VELL_DESKTOP_IN}" entry)
string(CONFIGURE "${entry}" entry @ONLY)
file(WRITE "${VELL_DESKTOP_OUT}" "${entry}")
set(datadir "${VELL_DESKTOP_DATADIR}")
if(NOT IS_ABSOLUTE "${datadir}")
  set(datadir "${CMAKE_INSTALL_PREFIX}/${datadir}")
endif()
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${VELL_DESKTOP_OUT}")
