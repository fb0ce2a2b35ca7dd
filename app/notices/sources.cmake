# The update notice and its sheet pieces (the notice services are in the core library).
set(BRIMBLE_NOTICES_QML
    notices/AppUpdateNoticeSheet.qml
    notices/GradientActionButton.qml
    notices/SheetFrame.qml
    notices/SheetHandle.qml)
# Dialogs and pages are looked up by file name at the module's root.
foreach(file IN LISTS BRIMBLE_NOTICES_QML)
    get_filename_component(name ${file} NAME)
    set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS ${name})
endforeach()
list(APPEND APP_QML_FILES ${BRIMBLE_NOTICES_QML})
