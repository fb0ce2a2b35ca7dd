# The pack system runs without a window (BrimbleCore); the download dialog and the
# screens' view of ensurePack belong to the app library.
target_sources(BrimbleCore PRIVATE
    asset_pack_manager/AssetPackException.h
    asset_pack_manager/AssetPackManager.cpp asset_pack_manager/AssetPackManager.h
    asset_pack_manager/AssetPackManifest.cpp asset_pack_manager/AssetPackManifest.h
    asset_pack_manager/AssetPackTexts.h
    asset_pack_manager/PackDownload.cpp asset_pack_manager/PackDownload.h
    asset_pack_manager/PackIndex.cpp asset_pack_manager/PackIndex.h
    asset_pack_manager/PackProgress.h
    asset_pack_manager/PackFiles.cpp asset_pack_manager/PackFiles.h asset_pack_manager/PackTree.h
    asset_pack_manager/PackUnzip.cpp asset_pack_manager/PackUnzip.h)
# The manifest types appear in the pack system's public headers.
target_link_libraries(BrimbleCore PUBLIC nlohmann_json::nlohmann_json)

target_sources(App PRIVATE
    asset_pack_manager/EnsurePack.cpp asset_pack_manager/EnsurePack.h
    asset_pack_manager/PackDownloadState.cpp asset_pack_manager/PackDownloadState.h)
list(APPEND APP_QML_FILES asset_pack_manager/AssetDownloadDialog.qml)
