# Fails, naming the symbol, if the program's own compiled code (the FILES, archives or
# objects) calls for heap allocation, C++ exceptions, run-time type information or C++
# streams: it reads and writes through C stdio and keeps everything in fixed storage.
cmake_minimum_required(VERSION 3.25)
# operator new and delete are mangled with size_t: unsigned long (m) on Linux, unsigned long
# long (y) on 64-bit Windows.
set(forbidden
  _Znwm _Znam _ZdlPvm _Znwy _Znay _ZdlPvy _ZdlPv _ZdaPv malloc calloc realloc free
  __cxa_allocate_exception __cxa_throw __cxa_begin_catch __gxx_personality_v0 _Unwind_Resume
  __dynamic_cast _ZTVN10__cxxabiv117__class_type_infoE _ZTVN10__cxxabiv120__si_class_type_infoE
  _ZNSt8ios_base4InitC1Ev _ZSt4cout _ZSt3cin)
execute_process(COMMAND ${NM} --undefined-only ${FILES} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${FILES}")
endif()
string(REGEX MATCHALL "U [^\r\n]+" undefined "${listing}")
list(TRANSFORM undefined REPLACE "^U " "")
set(found)
foreach(symbol IN LISTS forbidden)
  if(symbol IN_LIST undefined)
    list(APPEND found ${symbol})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "the program's own code calls for ${found}")
endif()
list(LENGTH undefined count)
message(STATUS "${count} outside symbols used, none of them forbidden")
