# Sources of this subsystem: target_sources(BrimbleCore ...) for code without UI, target_sources(App ...) and APP_QML_FILES for screens.
target_sources(BrimbleCore PRIVATE
    asset_pack_manager/AssetPackException.h
    asset_pack_manager/AssetPackManager.cpp asset_pack_manager/AssetPackManager.h
    asset_pack_manager/AssetPackManifest.cpp asset_pack_manager/AssetPackManifest.h
    asset_pack_manager/AssetPackTexts.h
    asset_pack_manager/PackFiles.cpp asset_pack_manager/PackFiles.h asset_pack_manager/PackTree.h
    asset_pack_manager/PackUnzip.cpp asset_pack_manager/PackUnzip.h)
# The manifest types appear in the pack system's public headers.
target_link_libraries(BrimbleCore PUBLIC nlohmann_json::nlohmann_json)
