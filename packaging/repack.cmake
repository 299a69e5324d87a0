# Run by cpack once it has made the archives and before it writes their checksums: packs
# each archive again from the staged files with pack.py, and, for Linux, the Debian package, so that its bytes depend on the
# files alone and not on when, where or by whom it was packed. Where that cannot be done, or
# the sources have changes not committed (the archive would be named and dated as the commit
# while it holds something else), the archives go, so that none is left to pass for the
# release, and cpack then fails for the checksum it cannot make.
function(fail message)
  # The archives made, and an earlier pack's of the same names where cpack would have put them,
  # with their checksums; the Debian package likewise.
  set(made ${CPACK_PACKAGE_FILES})
  if(CPACK_SILNIA_DEB)
    list(APPEND made ${CPACK_PACKAGE_DIRECTORY}/${CPACK_SILNIA_DEB} ${CPACK_PACKAGE_DIRECTORY}/${CPACK_SILNIA_DEB}.sha256)
  endif()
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

# The Debian package: the program and its docs installed under /usr in a folder of their own,
# Debian's copyright file for the licence, and lintian's overrides with their reasons.
if(CPACK_SILNIA_DEB)
  set(root ${CPACK_TOPLEVEL_DIRECTORY}/deb-root)
  file(REMOVE_RECURSE ${root})
  foreach(component IN ITEMS program docs)
    execute_process(COMMAND ${CPACK_SILNIA_CMAKE} -E env DESTDIR=${root}
        ${CPACK_SILNIA_CMAKE} --install ${CPACK_SILNIA_BUILD} --prefix /usr --component ${component}
      OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed)
      fail("Could not install the ${component} for ${CPACK_SILNIA_DEB}")
    endif()
  endforeach()
  set(docs ${root}/usr/share/doc/${CPACK_PACKAGE_NAME})
  file(REMOVE ${docs}/LICENSE)
  file(COPY_FILE ${CPACK_SILNIA_COPYRIGHT} ${docs}/copyright)
  file(MAKE_DIRECTORY ${root}/usr/share/lintian/overrides)
  file(COPY_FILE ${CPACK_SILNIA_LINTIAN_OVERRIDES} ${root}/usr/share/lintian/overrides/${CPACK_PACKAGE_NAME})
  set(deb ${CPACK_PACKAGE_DIRECTORY}/${CPACK_SILNIA_DEB})
  execute_process(COMMAND ${CPACK_SILNIA_PYTHON} ${CPACK_SILNIA_PACK} --date ${CPACK_SILNIA_SOURCE_DATE}
      ${built_from} --deb ${CPACK_SILNIA_DEB_CONTROL} ${root} ${deb}
    RESULT_VARIABLE failed)
  file(REMOVE_RECURSE ${root})
  if(failed)
    file(REMOVE ${deb} ${deb}.sha256)
    fail("Could not pack ${CPACK_SILNIA_DEB}")
  endif()
endif()
