# Run by cpack once it has made the archives and before it writes their checksums: packs
# each archive again from the staged files with pack.py, so that its bytes depend on the
# files alone and not on when, where or by whom it was packed.
if(NOT CPACK_SILNIA_PYTHON)
  message(FATAL_ERROR "Packing a release needs python3, which CMake did not find when configuring.")
endif()
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_SILNIA_PYTHON} ${CPACK_SILNIA_PACK} --date ${CPACK_SILNIA_SOURCE_DATE}
      ${CPACK_TEMPORARY_DIRECTORY} ${archive}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Could not pack ${archive}")
  endif()
endforeach()
