cmake_policy(VERSION 3.25)
# Writes the .def file of a PE module from its exports.map: the names between "global:" and
# "local:", in their order, less those named in DROP. KIND is LIBRARY (name.dll) or NAME
# (name.exe).
file(READ ${IN} map)
string(REGEX MATCH "global:([^}]*)local:" globals "${map}")
string(REGEX REPLACE "[ \t\r\n]+" "" names "${CMAKE_MATCH_1}")
string(REGEX REPLACE ";$" "" names "${names}")
if(KIND STREQUAL "LIBRARY")
  set(text "LIBRARY ${NAME}.dll\nEXPORTS\n")
else()
  set(text "NAME ${NAME}.exe\nEXPORTS\n")
endif()
foreach(n ${names})
  if(NOT n STREQUAL "" AND NOT n IN_LIST DROP)
    string(APPEND text "  ${n}\n")
  endif()
endforeach()
file(WRITE ${OUT} "${text}")
