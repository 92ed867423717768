# The committed sample recording is exactly what make_sample writes.
execute_process(COMMAND ${MAKE_SAMPLE} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_sample failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${SAMPLE} RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  message(FATAL_ERROR "${SAMPLE} differs from what make_sample writes (${OUT}); regenerate it with make_sample")
endif()
