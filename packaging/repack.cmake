# Run by cpack once it has made the archives and before it writes their checksums: packs
# each archive again from the staged files with pack.py, so that its bytes depend on the
# files alone and not on when, where or by whom it was packed. Where that cannot be done, or
# the sources have changes not committed (the archive would be named and dated as the commit
# while it holds something else), the archives go, so that none is left to pass for the
# release, and cpack then fails for the checksum it cannot make.
function(fail message)
  # The archives made, and an earlier pack's of the same names where cpack would have put them,
  # with their checksums.
  set(made ${CPACK_PACKAGE_FILES})
  foreach(archive IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name ${archive} NAME)
    list(APPEND made ${archive}.sha256 ${CPACK_PACKAGE_DIRECTORY}/${name} ${CPACK_PACKAGE_DIRECTORY}/${name}.sha256)
  endforeach()
  file(REMOVE ${made})
  message(FATAL_ERROR "${message}")
endfunction()
if(NOT CPACK_SILNIA_PYTHON)
  fail("Packing a release needs python3, which CMake did not find when configuring.")
endif()
# The sources the programs were built from, which must be a commit; none for a test's own pack.
if(CPACK_SILNIA_SOURCES)
  set(built_from --built-from ${CPACK_SILNIA_SOURCES})
endif()
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_SILNIA_PYTHON} ${CPACK_SILNIA_PACK} --date ${CPACK_SILNIA_SOURCE_DATE}
      ${built_from} ${CPACK_TEMPORARY_DIRECTORY} ${archive}
    RESULT_VARIABLE failed)
  if(failed)
    fail("Could not pack ${archive}")
  endif()
endforeach()
