# The screens' side of the pack system: the download dialog and the screens' view of
# ensurePack (the pack system itself is in the core library).
target_sources(App PRIVATE
    asset_pack_manager/EnsurePack.cpp asset_pack_manager/EnsurePack.h
    asset_pack_manager/PackDownloadState.cpp asset_pack_manager/PackDownloadState.h
    asset_pack_manager/RequiredPackFiles.h)
list(APPEND APP_QML_FILES asset_pack_manager/AssetDownloadDialog.qml)
