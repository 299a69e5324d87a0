# Run by cpack once it has made the archives and before it writes their checksums: packs
# each archive again from the staged files with pack.py, so that its bytes depend on the
# files alone and not on when, where or by whom it was packed. Where that cannot be done, the
# archives go, so that none is left dated now, and cpack then fails for the checksum it
# cannot make.
function(fail message)
  file(REMOVE ${CPACK_PACKAGE_FILES})
  message(FATAL_ERROR "${message}")
endfunction()
if(NOT CPACK_SILNIA_PYTHON)
  fail("Packing a release needs python3, which CMake did not find when configuring.")
endif()
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_SILNIA_PYTHON} ${CPACK_SILNIA_PACK} --date ${CPACK_SILNIA_SOURCE_DATE}
      ${CPACK_TEMPORARY_DIRECTORY} ${archive}
    RESULT_VARIABLE failed)
  if(failed)
    fail("Could not pack ${archive}")
  endif()
endforeach()
