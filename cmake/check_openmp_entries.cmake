# Refuses a module that calls an OpenMP runtime entry _accel_openmp.cpp does not forward.
execute_process(COMMAND ${NM} -u ${LIB} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[ \t](GOMP_[A-Za-z0-9_]+|omp_[A-Za-z0-9_]+)" missing "${undefined}")
if(missing)
  file(REMOVE ${LIB})
  message(FATAL_ERROR "${LIB} calls OpenMP runtime entries that src/korvane/_accel_openmp.cpp does not "
                      "forward:${missing}")
endif()
