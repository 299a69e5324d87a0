# Packs the zip as a release would, unpacks it into UNPACKED/files and checks what it holds:
# the exe with its version resource, the Polish README, the licence and the third-party
# notices, nothing else, and the checksum file beside it. It packs what this build holds,
# whatever the work tree's changes not committed (CPACK_SILNIA_SOURCES empty): a test of the
# zip, not a release.
file(REMOVE_RECURSE ${UNPACKED})
file(MAKE_DIRECTORY ${UNPACKED})
execute_process(COMMAND ${CPACK} --config ${BINARY_DIR}/CPackConfig.cmake -B ${UNPACKED}/out -D CPACK_SILNIA_SOURCES=
  RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
set(zip ${UNPACKED}/out/silnia-${VERSION}-win64.zip)
if(failed OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack did not make ${zip}:\n${log}")
endif()
file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${UNPACKED}/files)

# Beside the zip, its SHA-256 checksum in the form that sha256sum -c reads.
file(SHA256 ${zip} sum)
if(NOT EXISTS ${zip}.sha256)
  message(FATAL_ERROR "cpack wrote no checksum beside ${zip}")
endif()
file(READ ${zip}.sha256 checksum)
if(NOT checksum STREQUAL "${sum}  silnia-${VERSION}-win64.zip\n")
  message(FATAL_ERROR "${zip}.sha256 holds \"${checksum}\", not the zip's checksum ${sum}")
endif()

file(GLOB_RECURSE held RELATIVE ${UNPACKED}/files ${UNPACKED}/files/*)
list(SORT held)
set(folder silnia-${VERSION}-win64)
set(expected ${folder}/LICENSE.txt ${folder}/README.txt ${folder}/THIRD-PARTY-NOTICES.txt ${folder}/silnia.exe)
if(NOT held STREQUAL expected)
  message(FATAL_ERROR "the zip holds [${held}]; expected [${expected}]")
endif()

set(folder ${UNPACKED}/files/${folder})
file(READ ${folder}/README.txt readme)
foreach(told IN ITEMS "silnia.exe" "chcp 852" "certutil -hashfile silnia-${VERSION}-win64.zip"
                      "Get-FileHash silnia-${VERSION}-win64.zip -Algorithm SHA256" "1511" "LICENSE.txt" "THIRD-PARTY-NOTICES.txt")
  string(FIND "${readme}" "${told}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.txt does not mention ${told}")
  endif()
endforeach()
if(readme MATCHES "<wersja>|@[A-Z_]+@")
  message(FATAL_ERROR "README.txt holds a placeholder rather than the version: ${CMAKE_MATCH_0}")
endif()
# Every text ends its lines with CR LF, for Notepad on any Windows.
foreach(text IN ITEMS README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt)
  # As hex, each byte followed by a space, so that a match cannot straddle two bytes (a
  # text read of the file would drop the carriage returns).
  file(READ ${folder}/${text} bytes HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
  string(REPLACE "0d 0a " "" bytes "${bytes}")
  string(FIND "${bytes}" "0a " bare)
  if(NOT bare EQUAL -1)
    message(FATAL_ERROR "${text} has a line feed without a carriage return")
  endif()
endforeach()

# Version resource strings are UTF-16LE: look for key and value as Windows stores them.
function(utf16_hex text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} ${hex} PARENT_SCOPE)
endfunction()
file(READ ${folder}/silnia.exe exe HEX)
foreach(value IN ITEMS "FileDescription" "Obliczanie silni" "ProductName" "ProductVersion" "${VERSION}"
                      "LegalCopyright" "Copyright (c) 2026 the silnia authors")
  utf16_hex("${value}" hex)
  string(FIND "${exe}" "${hex}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "silnia.exe has no \"${value}\" in its version resource")
  endif()
endforeach()
