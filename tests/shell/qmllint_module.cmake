# Runs qmllint on every QML file of the module "Brimble" as the build made it, with
# the build's import paths (the module's folder and the private library folder that
# holds the web view's module), and fails on unqualified access (a name that QML finds only
# by searching the surrounding scopes at run time). qmllint's other checks are
# reported without failing: with Qt 6.4 they flag C++ value types (QRectF, QColor)
# that are fine at run time.
#   cmake -DQMLLINT=... -DIMPORT_DIR=<build>/qml -DPLUGIN_IMPORT_DIR=<private lib>/qml -P qmllint_module.cmake
file(GLOB_RECURSE files ${IMPORT_DIR}/Brimble/*.qml ${PLUGIN_IMPORT_DIR}/Brimble/*.qml)
if(NOT files)
    message(FATAL_ERROR "No QML files below ${IMPORT_DIR}/Brimble")
endif()
set(others alias compiler controls-sanity deferred-property-id deprecated import inheritance-cycle
    multiline-strings multiple-attached-objects plugin property required signal type unused-imports with)
set(levels)
foreach(category IN LISTS others)
    list(APPEND levels --${category} info)
endforeach()
execute_process(COMMAND ${QMLLINT} -I ${IMPORT_DIR} -I ${PLUGIN_IMPORT_DIR} ${levels} --unqualified warning ${files}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX MATCHALL "[^\n]*Unqualified access[^\n]*" unqualified "${output}")
list(LENGTH files count)
if(NOT result EQUAL 0 OR unqualified)
    message(FATAL_ERROR "qmllint (exit ${result}) on ${count} files:\n${output}")
endif()
message(STATUS "qmllint: no unqualified access in ${count} QML files")
