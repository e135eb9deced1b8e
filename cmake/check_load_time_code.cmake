# Refuses a module that runs code of its own while the shared object loads.
# Dynamic initialisers (.init_array) run at dlopen, before the init entry can
# check the CPU, and every source but the init entry's is compiled for AVX2
# and FMA: one such initialiser would kill the interpreter on an older CPU.
# Only the toolchain's own are allowed: crtstuff's frame_dummy and libgcc's
# CPU probe (__cpu_indicator_init, the one __builtin_cpu_supports reads).
set(allowed frame_dummy __cpu_indicator_init)
execute_process(COMMAND ${READELF} -x .init_array ${LIB} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
execute_process(COMMAND ${NM} --defined-only ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
# Hex dump rows: address, up to four little-endian 32-bit groups, then ASCII
# (a pointer's zero high bytes show there as dots, never as a hex group).
string(REGEX MATCHALL "0x[0-9a-f]+( [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])+" rows "${dump}")
set(bytes "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^0x[0-9a-f]+ " "" row "${row}")
  string(REPLACE " " "" row "${row}")
  string(APPEND bytes "${row}")
endforeach()
string(LENGTH "${bytes}" n)
set(unknown "")
set(pos 0)
while(pos LESS n)
  # One 8-byte entry, bytes reversed into the address nm prints.
  set(address "")
  foreach(b RANGE 7)
    math(EXPR at "${pos} + 2 * ${b}")
    string(SUBSTRING "${bytes}" ${at} 2 byte)
    set(address "${byte}${address}")
  endforeach()
  string(REGEX MATCH "(^|\n)${address} [tT] ([^\n]+)" hit "${symbols}")
  set(name "${CMAKE_MATCH_2}")
  if(NOT name)
    set(name "0x${address}")
  endif()
  if(NOT name IN_LIST allowed)
    list(APPEND unknown ${name})
  endif()
  math(EXPR pos "${pos} + 16")
endwhile()
if(n EQUAL 0)
  message(FATAL_ERROR "${LIB}: no .init_array found (readelf output changed?)")
endif()
if(unknown)
  file(REMOVE ${LIB})
  message(FATAL_ERROR "${LIB} runs code compiled for AVX2 while it loads, before the CPU check: "
                      "${unknown} (a dynamic initialiser: make that object constexpr or a function-local static)")
endif()
