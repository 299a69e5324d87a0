# Packs the zip as a release would, unpacks it into UNPACKED/files and checks what it holds:
# the exe with its version resource and the Polish README, nothing else, and the checksum
# file beside it.
file(REMOVE_RECURSE ${UNPACKED})
file(MAKE_DIRECTORY ${UNPACKED})
execute_process(COMMAND ${CPACK} --config ${BINARY_DIR}/CPackConfig.cmake -B ${UNPACKED}/out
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
set(expected silnia-${VERSION}-win64/README.txt silnia-${VERSION}-win64/silnia.exe)
if(NOT held STREQUAL expected)
  message(FATAL_ERROR "the zip holds [${held}]; expected [${expected}]")
endif()

set(folder ${UNPACKED}/files/silnia-${VERSION}-win64)
file(READ ${folder}/README.txt readme)
foreach(told IN ITEMS "silnia.exe" "chcp 852" "certutil -hashfile" "Get-FileHash")
  if(NOT readme MATCHES "${told}")
    message(FATAL_ERROR "README.txt does not mention ${told}")
  endif()
endforeach()

# Version resource strings are UTF-16LE: look for key and value as Windows stores them.
function(utf16_hex text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} ${hex} PARENT_SCOPE)
endfunction()
file(READ ${folder}/silnia.exe exe HEX)
foreach(value IN ITEMS "FileDescription" "Obliczanie silni" "ProductName" "ProductVersion" "${VERSION}")
  utf16_hex("${value}" hex)
  string(FIND "${exe}" "${hex}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "silnia.exe has no \"${value}\" in its version resource")
  endif()
endforeach()
