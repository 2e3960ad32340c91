# Run at install time (install(SCRIPT)): the desktop entry names the installed program by its
# absolute path, for the prefix given to cmake --install. KWin grants its fake input only to
# the program that an entry's Exec names this way.
#   QC_DESKTOP_IN, QC_DESKTOP_OUT, QC_BINDIR: set by install(CODE) before.
if(IS_ABSOLUTE "${QC_BINDIR}")
  set(_bindir "${QC_BINDIR}")
else()
  set(_bindir "${CMAKE_INSTALL_PREFIX}/${QC_BINDIR}")
endif()
set(_program "${_bindir}/quillcast")
if(_program MATCHES "[ \t\"'\\\\$`]")
  message(FATAL_ERROR "the install prefix must not hold blanks, quotes, \\, $ or `: ${_program}")
endif()
file(READ "${QC_DESKTOP_IN}" _entry)
string(REPLACE "\nExec=quillcast\n" "\nExec=${_program}\n" _entry "${_entry}")
if(NOT _entry MATCHES "\nExec=${_program}\n")
  message(FATAL_ERROR "${QC_DESKTOP_IN}: no line Exec=quillcast to complete")
endif()
file(WRITE "${QC_DESKTOP_OUT}" "${_entry}")
