# What `cmake --install` wrote, recorded so that `cmake --build BUILD --target uninstall` removes
# exactly that: the files, each with the DESTDIR it was installed under (CMake's own
# install_manifest.txt leaves DESTDIR out), and the folders that the install made, which go
# once empty. Files and folders that were there before it, another program's among them, stay.
# Each install adds to the record of those before it, so that after any number of installs one
# uninstall leaves the tree as it was before the first: the folders that the first one made
# stay recorded when the next finds them there.
#
# silnia_record_install_start() before the install rules that it covers, and
# silnia_record_install_end() after them; `folders` are the install's folders, relative to the
# prefix.
set(SILNIA_INSTALL_RECORD ${PROJECT_BINARY_DIR}/install_record.txt)

function(silnia_record_install_start)
  set(folders ${ARGN})
  # Each folder and its ancestors that are not there yet: the install makes them.
  install(CODE "
    set(silnia_made_folders)
    foreach(folder IN ITEMS ${folders})
      set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${folder}\")
      cmake_path(NORMAL_PATH path)
      while(NOT EXISTS \"\${path}\")
        list(APPEND silnia_made_folders \"\${path}\")
        cmake_path(GET path PARENT_PATH parent)
        if(parent STREQUAL path)
          break()
        endif()
        set(path \"\${parent}\")
      endwhile()
    endforeach()
    list(REMOVE_DUPLICATES silnia_made_folders)")
endfunction()

function(silnia_record_install_end)
  install(CODE "
    set(silnia_record)
    if(EXISTS \"${SILNIA_INSTALL_RECORD}\")
      file(STRINGS \"${SILNIA_INSTALL_RECORD}\" silnia_record)
    endif()
    foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      list(APPEND silnia_record \"file \$ENV{DESTDIR}\${file}\")
    endforeach()
    foreach(folder IN LISTS silnia_made_folders)
      list(APPEND silnia_record \"folder \${folder}\")
    endforeach()
    list(REMOVE_DUPLICATES silnia_record)
    list(JOIN silnia_record \"\\n\" silnia_record)
    file(WRITE \"${SILNIA_INSTALL_RECORD}\" \"\${silnia_record}\\n\")")
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DRECORD=${SILNIA_INSTALL_RECORD} -P ${PROJECT_SOURCE_DIR}/cmake/remove_installed.cmake
    COMMENT "Removing what the installs from this build wrote" VERBATIM)
endfunction()
