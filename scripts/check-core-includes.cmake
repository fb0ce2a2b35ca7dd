# Fails when a file of the core library includes a Qt module that needs a window
# system (Gui, Qml, Quick, Widgets, Multimedia, WebEngine, ...) by its qualified
# name. Unqualified GUI headers (<QColor>) and the app's screens ("shell/...") are
# already out of reach: the core's include path has neither.
#   cmake -DROOT=<core folder> -DSTAMP=<file to touch on success> -P check-core-includes.cmake
file(GLOB_RECURSE files ${ROOT}/*.h ${ROOT}/*.cpp)
set(forbidden "Qt(Gui|Qml|Quick[A-Za-z0-9]*|Widgets|Multimedia[A-Za-z]*|WebEngine[A-Za-z]*|WebView|WebChannel|Svg|OpenGL[A-Za-z]*)")
set(failures "")
foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
        if(line MATCHES "[<\"]${forbidden}[/>\"]")
            file(RELATIVE_PATH rel ${ROOT} ${file})
            string(STRIP "${line}" line)
            string(APPEND failures "  ${rel}: ${line}\n")
        endif()
    endforeach()
endforeach()
if(failures)
    message(FATAL_ERROR "The core library runs without a window and must not include GUI modules:\n${failures}")
endif()
if(STAMP)
    file(TOUCH ${STAMP})
endif()
