# Run by cpack once it has made the archives and before it writes their checksums: packs
# each archive again from the staged files with pack.py, and, for Linux, the Debian package and
# the RPM, so that their bytes depend on the files alone and not on when, where or by whom they
# were packed. Where that cannot be done, or
# the sources have changes not committed (the archive would be named and dated as the commit
# while it holds something else), the archives go, so that none is left to pass for the
# release, and cpack then fails for the checksum it cannot make.
function(fail message)
  # The archives made, and an earlier pack's of the same names where cpack would have put them,
  # with their checksums; the Debian package likewise.
  set(made ${CPACK_PACKAGE_FILES})
  foreach(package IN ITEMS ${CPACK_SILNIA_DEB} ${CPACK_SILNIA_RPM})
    list(APPEND made ${CPACK_PACKAGE_DIRECTORY}/${package} ${CPACK_PACKAGE_DIRECTORY}/${package}.sha256)
  endforeach()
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

# The program and its docs installed under /usr in a folder of their own, for `package`.
function(install_for_package root package)
  file(REMOVE_RECURSE ${root})
  foreach(component IN ITEMS program docs)
    execute_process(COMMAND ${CPACK_SILNIA_CMAKE} -E env DESTDIR=${root}
        ${CPACK_SILNIA_CMAKE} --install ${CPACK_SILNIA_BUILD} --prefix /usr --component ${component}
      OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed)
      fail("Could not install the ${component} for ${package}")
    endif()
  endforeach()
endfunction()

# The Debian package: the installed tree, Debian's copyright file for the licence, and
# lintian's overrides with their reasons.
if(CPACK_SILNIA_DEB)
  set(root ${CPACK_TOPLEVEL_DIRECTORY}/deb-root)
  install_for_package(${root} ${CPACK_SILNIA_DEB})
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

# The RPM: the installed tree, the manual pages compressed as in the Debian package, the licence
# where RPM distributions keep it, packed by rpmbuild with every date the commit's
# (SOURCE_DATE_EPOCH), a build host of the project's own, modes and owners from the recipe, and
# nothing of rpm's own post-processing (the program is stripped already). rpmbuild works in a
# folder of its own whose path holds no space, which its scripts do not all quote.
if(CPACK_SILNIA_RPM)
  if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
    set(temporary "$ENV{TMPDIR}")
  else()
    set(temporary /tmp)
  endif()
  string(RANDOM LENGTH 16 name)
  set(top ${temporary}/silnia-rpm-${name})
  set(root ${top}/root)
  install_for_package(${root} ${CPACK_SILNIA_RPM})
  file(MAKE_DIRECTORY ${root}/usr/share/licenses/${CPACK_PACKAGE_NAME})
  file(RENAME ${root}/usr/share/doc/${CPACK_PACKAGE_NAME}/LICENSE
    ${root}/usr/share/licenses/${CPACK_PACKAGE_NAME}/LICENSE)
  file(GLOB_RECURSE manuals ${root}/usr/share/man/*)
  execute_process(COMMAND ${CPACK_SILNIA_PYTHON} -c [=[
import gzip, os, sys
for page in sys.argv[1:]:
    with open(page, "rb") as f, gzip.GzipFile(page + ".gz", "wb", 9, mtime=0) as gz:
        gz.write(f.read())
    os.remove(page)
]=] ${manuals} RESULT_VARIABLE failed)
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SILNIA_SOURCE_DATE})
  string(TIMESTAMP SILNIA_RPM_DATE "%a %b %d %Y" UTC)
  set(PROJECT_VERSION ${CPACK_PACKAGE_VERSION})
  configure_file(${CPACK_SILNIA_RPM_RECIPE} ${top}/silnia.spec @ONLY)
  if(NOT failed)
    execute_process(COMMAND ${CPACK_SILNIA_CMAKE} -E env TZ=UTC LC_ALL=C
        ${CPACK_SILNIA_RPMBUILD} -bb --quiet --target ${CPACK_SILNIA_RPM_ARCHITECTURE}
        --define "_topdir ${top}" --define "_rpmdir ${top}/RPMS"
        --define "_rpmfilename ${CPACK_SILNIA_RPM}" --define "silnia_root ${root}"
        --define "_buildhost silnia" --define "use_source_date_epoch_as_buildtime 1"
        --define "clamp_mtime_to_source_date_epoch 1" --define "source_date_epoch_from_changelog 0"
        --define "__os_install_post %{nil}" --define "debug_package %{nil}" --define "_build_id_links none"
        --define "_binary_payload w9.gzdio"
        ${top}/silnia.spec
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
  endif()
  set(rpm ${CPACK_PACKAGE_DIRECTORY}/${CPACK_SILNIA_RPM})
  if(NOT failed)
    file(COPY_FILE ${top}/RPMS/${CPACK_SILNIA_RPM} ${rpm})
    file(SHA256 ${rpm} sum)
    file(WRITE ${rpm}.sha256 "${sum}  ${CPACK_SILNIA_RPM}\n")
  endif()
  file(REMOVE_RECURSE ${top})
  if(failed)
    fail("Could not pack ${CPACK_SILNIA_RPM}:\n${out}")
  endif()
endif()
