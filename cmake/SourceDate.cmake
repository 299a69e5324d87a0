# The time that the release files carry, so that the same commit packs to the same bytes:
# SOURCE_DATE_EPOCH when the caller sets it; else the file SOURCE_DATE_EPOCH, which a source
# archive carries in place of git; else the last commit's time; else a fixed date.
# Sets SILNIA_SOURCE_DATE, in seconds since 1970.
set(SILNIA_FIXED_DATE 1767225600)  # 2026-01-01 00:00:00 UTC

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SILNIA_SOURCE_DATE $ENV{SOURCE_DATE_EPOCH})
  if(NOT SILNIA_SOURCE_DATE MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be whole seconds since 1970, not '${SILNIA_SOURCE_DATE}'")
  endif()
elseif(EXISTS ${PROJECT_SOURCE_DIR}/SOURCE_DATE_EPOCH)
  file(STRINGS ${PROJECT_SOURCE_DIR}/SOURCE_DATE_EPOCH SILNIA_SOURCE_DATE LIMIT_COUNT 1)
  if(NOT SILNIA_SOURCE_DATE MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must hold whole seconds since 1970, not '${SILNIA_SOURCE_DATE}'")
  endif()
else()
  set(SILNIA_SOURCE_DATE ${SILNIA_FIXED_DATE})
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE failed
      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND commit_time MATCHES "^[0-9]+$")
      set(SILNIA_SOURCE_DATE ${commit_time})
      # A new commit or checkout configures again, so the date follows it.
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
      foreach(moved IN ITEMS logs/HEAD HEAD)
        if(EXISTS ${git_dir}/${moved})
          set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/${moved})
        endif()
      endforeach()
    endif()
  endif()
endif()
