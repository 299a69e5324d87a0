# The Python interpreter that runs the tests and packs the sources, found once for the whole build.
#
# A launcher in PATH (pyenv's shims, for one) starts a shell and several programs before every
# run of the interpreter: about 0.35 s of CPU each time, which the tests pay on every run and
# which a busy machine stretches to seconds. The launcher is asked once which interpreter it
# runs, and that interpreter is what the build runs. A Python3_EXECUTABLE given by whoever
# configures is taken as it is.
#
# CMake's FindPython3 is not used: it runs the interpreter seven times a configure to learn what
# this build never asks, and the release tests configure dozens of builds. The one question
# asked here is also whether it is Python 3.
if(NOT DEFINED Python3_EXECUTABLE)
  find_program(silnia_python_launcher NAMES python3)
  if(silnia_python_launcher)
    execute_process(
      COMMAND ${silnia_python_launcher} -c "import sys; print(sys.executable if sys.version_info[0] == 3 else '')"
      OUTPUT_VARIABLE interpreter OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(NOT failed AND IS_ABSOLUTE "${interpreter}" AND EXISTS "${interpreter}")
      set(Python3_EXECUTABLE ${interpreter} CACHE FILEPATH "The Python interpreter that runs the tests")
    endif()
    unset(interpreter)
    unset(failed)
  endif()
endif()
if(Python3_EXECUTABLE)
  set(Python3_FOUND TRUE)
else()
  set(Python3_FOUND FALSE)
endif()
