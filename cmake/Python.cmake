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
      COMMAND ${silnia_python_launcher} -S -c "import sys; print(sys.executable if sys.version_info[0] == 3 else '')"
      OUTPUT_VARIABLE interpreter OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(NOT failed AND IS_ABSOLUTE "${interpreter}" AND EXISTS "${interpreter}")
      set(Python3_EXECUTABLE ${interpreter} CACHE FILEPATH "The Python interpreter that runs the tests")
    endif()
    unset(interpreter)
    unset(failed)
  endif()
endif()

# SILNIA_PYTHON runs the project's Python scripts, empty where there is no interpreter. They use
# the standard library alone, so the interpreter starts without `site` (-S): no site-packages,
# whose .pth hooks may import packages at every start (a sandbox's certifi hook cost 60 ms of
# CPU at each of a test-all's 700 starts), and nothing installed there changes what a script
# does. Nor does it write bytecode (-B): a test leaves the source tree as it found it, and a
# package build's source package has nothing new to represent.
if(Python3_EXECUTABLE)
  set(Python3_FOUND TRUE)
  set(SILNIA_PYTHON ${Python3_EXECUTABLE} -S -B)
else()
  set(Python3_FOUND FALSE)
  set(SILNIA_PYTHON "")
endif()
