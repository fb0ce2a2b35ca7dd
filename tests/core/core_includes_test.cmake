# The core include check refuses a GUI module include and accepts the real core.
#   cmake -DCHECK=<check-core-includes.cmake> -DCORE=<core folder> -DFIXTURE=<folder> -P core_includes_test.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECK}
    RESULT_VARIABLE bad_rc ERROR_VARIABLE bad_err)
if(bad_rc EQUAL 0 OR NOT bad_err MATCHES "Bad.h: #include <QtGui/QColor>")
    message(FATAL_ERROR "a GUI include in the core was not refused (${bad_rc}):\n${bad_err}")
endif()
if(bad_err MATCHES "QtCore/QString")
    message(FATAL_ERROR "a Qt Core include was refused:\n${bad_err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${CORE} -P ${CHECK}
    RESULT_VARIABLE core_rc ERROR_VARIABLE core_err)
if(NOT core_rc EQUAL 0)
    message(FATAL_ERROR "the core itself was refused:\n${core_err}")
endif()
