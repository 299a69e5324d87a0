# The program as one static, position-independent executable linked with musl, Debian's
# musl-dev for the target's processor: no loader, no shared library, no C++ runtime. It is
# compiled by the toolchain's own g++ with libstdc++'s headers (only their header-only parts
# are used), musl's C headers in place of glibc's and cmake/musl/prelude.hpp, and linked by
# it with musl's start-up files and libc.a, and libgcc. See docs/development.md.
# Defines silnia_musl, an interface library for the program's target.
set(triplet ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
set(SILNIA_MUSL_INCLUDE /usr/include/${triplet} CACHE PATH "musl's C headers for the target")
set(SILNIA_MUSL_LIB /usr/lib/${triplet} CACHE PATH "musl's start-up files and libc.a for the target")
if(NOT EXISTS ${SILNIA_MUSL_LIB}/rcrt1.o OR NOT EXISTS ${SILNIA_MUSL_INCLUDE}/stdio.h)
  message(FATAL_ERROR "No musl for ${CMAKE_SYSTEM_PROCESSOR} in ${SILNIA_MUSL_LIB} and ${SILNIA_MUSL_INCLUDE}: "
    "install Debian's musl-dev (for arm64 on an x86-64 machine, musl-dev:arm64)")
endif()

# The toolchain's own files: libstdc++'s headers, in the compiler's order, its own headers
# (intrinsics), its start-up files and libgcc.
set(libstdcxx_include)
foreach(folder IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(folder MATCHES "/c\\+\\+/[0-9]+")
    list(APPEND libstdcxx_include ${folder})
  endif()
endforeach()
if(NOT libstdcxx_include)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} names no libstdc++ headers among [${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}]")
endif()
foreach(file IN ITEMS include crtbeginS.o crtendS.o libgcc.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(MAKE_C_IDENTIFIER ${file} name)
  set(gcc_${name} ${found})
endforeach()

add_library(silnia_musl INTERFACE)
# Each option and its path as one word, so that a path may hold spaces.
set(include_options -nostdinc)
foreach(folder IN LISTS libstdcxx_include SILNIA_MUSL_INCLUDE gcc_include)
  list(APPEND include_options -isystem${folder})
endforeach()
target_compile_options(silnia_musl INTERFACE ${include_options} -include${PROJECT_SOURCE_DIR}/cmake/musl/prelude.hpp)
# Start-up files first, in their order, before the program's objects; the libraries and the
# closing files after them.
target_link_options(silnia_musl INTERFACE -static-pie -nostdlib
  ${SILNIA_MUSL_LIB}/rcrt1.o ${SILNIA_MUSL_LIB}/crti.o ${gcc_crtbeginS_o})
target_link_libraries(silnia_musl INTERFACE
  "-Wl,--start-group" ${SILNIA_MUSL_LIB}/libc.a ${gcc_libgcc_a} "-Wl,--end-group"
  ${gcc_crtendS_o} ${SILNIA_MUSL_LIB}/crtn.o)
