/*
 * Connects the screens to the app's single manager: the function handed out by sharedEnsurePack
 * forwards to its ensurePack, and a caught failure is turned into display text here.
 */
#include "EnsurePack.h"

#include "asset_pack_manager/AssetPackException.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/RequiredPackFiles.h"

namespace brimble {

namespace {
// The app's one manager, with the files that the screens need from the packs.
AssetPackManager &appPackManager()
{
    // The initialiser runs once, on first use, so the required files are set before any ensurePack
    // that goes through this function.
    static AssetPackManager &manager = []() -> AssetPackManager & {
        AssetPackManager &shared = AssetPackManager::instance();
        shared.installed().setRequiredFiles(requiredPackFiles());
        return shared;
    }();
    return manager;
}

QCoro::Task<QString> ensureWithSharedManager(QString packId, AssetPackProgress onProgress)
{
    QCoro::Task<QString> ensure = appPackManager().ensurePack(std::move(packId), std::move(onProgress));
    co_return co_await std::move(ensure);
}
} // namespace

EnsurePackFunction sharedEnsurePack()
{
    return ensureWithSharedManager;
}

QString userMessageForPackFailure(std::exception_ptr error, const QString &fallback)
{
    try {
        // Rethrowing lets the catch clauses select by type; the pointer must not be null.
        std::rethrow_exception(error);
    } catch (const AssetPackException &e) {
        return e.message;
    } catch (...) {
        return fallback;
    }
}

} // namespace brimble
