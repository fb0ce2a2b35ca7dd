/*
 * Carries out the commands of the pack tool, each a coroutine that takes its Invocation by value
 * and ends with an exit code. Ensure, status, verify, repair, remove and mirror work through the
 * AssetPackManager the invocation points to, while build, keygen and sign call plain functions
 * that await nothing. Results go out through writeOut, often as tab-separated lines; reasons and
 * warnings go through writeError, and a caught exception becomes an exit code in reportFailure. A
 * progress line is finished before other text is written. Several commands carry on after one item
 * fails and return the failure at the end.
 */
#include "Commands.h"

#include "MediaIndex.h"
#include "PackBuilder.h"
#include "PackMirror.h"
#include "PackSigning.h"
#include "Terminal.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/ManifestSignature.h"
#include "base/AppConfig.h"
#include "base/AppSettings.h"
#include "base/Async.h"
#include "notices/NoticeTrust.h"
#include "notices/PushNotificationService.h"
#include "platform/PreferencesStore.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>

#include <unistd.h>

namespace brimble::packscli {

#ifdef BRIMBLE_TEST_HOOKS
QString testKillAt(); // tests/support/PacksTestHooks.cpp
#endif

namespace {

// Measurement hooks, and in test builds test hooks, read from the environment. The clock
// restarts when each pack's ensure begins.
class InstallHooks {
public:
    // Hangs an observer on the manager's install options when timings or a kill step are asked
    // for, and otherwise leaves the options as they are. The observer holds `this`, so the object
    // must stay where it is and outlive the installs made with it.
    void install(AssetPackManager &manager)
    {
#ifdef BRIMBLE_TEST_HOOKS
        const QString killAt = testKillAt();
#else
        const QString killAt; // shipped programs have no test hooks
#endif
        // Just the value "1" turns timings on; "true" or "yes" does not.
        _timings = qEnvironmentVariable("BRIMBLE_PACKS_TIMINGS") == QStringLiteral("1");
        if (killAt.isEmpty() && !_timings)
            return;
        // The test build's kill step (STEP[:PACK_ID]) ends the process abruptly at that install
        // step, as a power cut or a killed app would. The step "old-moved" exists only
        // when the folders are renamed in turn, so asking for it turns the exchange off.
        _killStep = killAt.section(u':', 0, 0);
        // Everything after the first colon. "old-moved:maths" gives the step "old-moved" and the
        // pack "maths"; "old-moved" alone leaves this empty, which stands for any pack.
        _killPack = killAt.section(u':', 1);
        if (_killStep == QStringLiteral("old-moved"))
            manager.installOptions().atomicExchange = false;
        manager.installOptions().observer = [this](const QString &packId, InstallStep step) {
            observe(packId, step);
        };
    }

    // Call it before each pack, since the times printed for the pack count from here.
    void packStarted()
    {
        _clock.start();
    }

    void packDone(const QString &packId)
    {
        if (_timings)
            printTiming(packId, QStringLiteral("ready"));
    }

private:
    // Runs at each install step. The timing is printed before the kill test, so the step that ends
    // the process still shows up. When only timings are wanted `_killStep` is empty and matches no
    // named step.
    void observe(const QString &packId, InstallStep step)
    {
        const QString name = QString::fromLatin1(installStepName(step));
        if (_timings)
            printTiming(packId, name);
        if (name == _killStep && (_killPack.isEmpty() || _killPack == packId)) {
            // SIGKILL gives the process no chance to empty its buffers, so lines already written
            // to stdout would be lost without this.
            std::fflush(stdout);
            ::kill(::getpid(), SIGKILL);
        }
    }

    void printTiming(const QString &packId, const QString &step)
    {
        // Nanoseconds become seconds with three decimals: 1234567890 is printed as 1.235.
        writeError(QStringLiteral("timing\t%1\t%2\t%3")
                       .arg(packId, step)
                       .arg(double(_clock.nsecsElapsed()) / 1e9, 0, 'f', 3));
    }

    bool _timings = false;
    QString _killStep;
    QString _killPack;
    QElapsedTimer _clock;
};

// "the content server could not be reached (CAUSE)": why the stored manifest serves; or,
// when the manifest came but could not be kept, that local cause. A manifest refused for
// its signature or serial is said so by reportManifestRefusal.
QString unreachableText(const ManifestOrigin &origin)
{
    // Here `fetchFailure` holds the local reason for not storing, so blaming the server would
    // mislead.
    if (origin.storeFailed)
        return QStringLiteral("the manifest could not be stored on this machine (%1)")
            .arg(origin.fetchFailure);
    return QStringLiteral("the content server could not be reached (%1)").arg(origin.fetchFailure);
}

// Says once on stderr when this run uses the stored manifest: the server's may be newer.
void noteStoredManifest(const AssetPackManager &manager)
{
    // One flag for the whole process, so a run over many packs gives the notice once.
    static bool noted = false;
    const ManifestOrigin &origin = manager.manifestOrigin();
    // A refused manifest is left to reportManifestRefusal, so that the user does not read two
    // different reasons. Returning here leaves `noted` unset, and a later pack can still bring the
    // notice.
    if (noted || !origin.storedCopy || !manager.manifestRefusal().isEmpty())
        return;
    noted = true;
    writeError(QStringLiteral("brimble-packs: %1; using the stored manifest from %2")
                   .arg(unreachableText(origin), AssetPackManager::describeSavedAt(origin.savedAt)));
}

// Why the content server's manifest was not used, when its signature or serial was refused.
void reportManifestRefusal(const AssetPackManager &manager, bool storedCopyUsed)
{
    // An empty text means that nothing was refused. Callers pass `storedCopyUsed` as false when
    // the work failed, so that the message does not claim a fallback.
    if (manager.manifestRefusal().isEmpty())
        return;
    writeError(QStringLiteral("brimble-packs: the manifest of %1 was refused: %2%3")
                   .arg(manager.manifestUrl().toDisplayString(), manager.manifestRefusal(),
                        storedCopyUsed ? QStringLiteral("; the stored manifest is used") : QString()));
}

// The callback keeps a reference to the view, so the view must live as long as the callback or any
// copy of it.
AssetPackProgress progressTo(ProgressView &view)
{
    return [&view](QString id, double fraction, QString message) { view.report(id, fraction, message); };
}

// Updates that failed while the installed version stays in use, reported after the pack.
struct KeptVersion {
    QString packId;
    qint64 version = 0;
    // Holds the exception itself, so that reportFailure can still tell its kind after the pack is
    // done.
    std::exception_ptr failure;
};

// Every video and picture of the media index, checked, into the media cache, for a
// machine that will be offline: "media<TAB>PATH<TAB>CACHED COPY" for each.
QCoro::Task<int> ensureMedia(AssetPackManager &manager, ProgressView &view)
{
    MediaLibrary &media = manager.media();
    MediaIndexState index;
    try {
        index = co_await media.index();
    } catch (...) {
        view.finishLine();
        co_return reportFailure(std::current_exception());
    }
    // A manifest without an index is a normal case, not a failure: the user is told and the result
    // stays 0. An index that was refused, below, does fail.
    if (index.status == MediaIndexState::Status::None) {
        writeError(QStringLiteral("brimble-packs: the manifest in use names no media index: videos are "
                                  "played from the server unchecked, and none is kept"));
        co_return 0;
    }
    if (index.status == MediaIndexState::Status::Refused) {
        writeError(QStringLiteral("brimble-packs: no video can be kept: %1").arg(index.problem));
        co_return kExitFailure;
    }
    // The sizes are added up before the first download, so media that cannot all fit are turned
    // down without fetching any. A total exactly equal to the limit passes.
    qint64 total = 0;
    for (const MediaFile &file : index.files)
        total += file.size;
    if (total > media.cacheLimit()) {
        // The limit shown is rounded down, but the size advised is rounded up to whole MiB. A
        // total of 10485761 bytes, one more than 10 MiB, advises 11; rounding down would advise
        // 10, which is still too small.
        writeError(QStringLiteral("brimble-packs: the media take %1, more than media_cache_size (%2 MiB): "
                                  "set media_cache_size to at least %3")
                       .arg(AssetPackManager::formatBytes(total))
                       .arg(media.cacheLimit() / (1024 * 1024))
                       .arg((total + 1024 * 1024 - 1) / (1024 * 1024)));
        co_return kExitFailure;
    }
    int exitCode = 0;
    for (const MediaFile &file : index.files) {
        const QString id = QStringLiteral("media/") + file.path;
        // `id` is copied because it belongs to this round of the loop, while the view outlives all
        // rounds. The size test avoids a division by zero: 512 of 2048 bytes gives 0.25, and a
        // size of 0 gives 0.0.
        MediaProgress progress = [&view, id](qint64 received, qint64 size) {
            view.report(id, size > 0 ? double(received) / double(size) : 0.0,
                        AssetPackManager::formatBytes(received) + QStringLiteral(" / ") +
                            AssetPackManager::formatBytes(size));
        };
        // Each file has its own try, so one that fails does not keep the rest from being cached.
        try {
            const QString path = co_await media.ensure(file, std::move(progress));
            view.finishLine();
            writeOut(QStringLiteral("media\t%1\t%2\n").arg(file.path, path));
        } catch (...) {
            view.finishLine();
            // A later success does not reset this, so one failed file is enough to fail the
            // command. After several failures the last one's code is returned.
            exitCode = reportFailure(std::current_exception());
        }
    }
    co_return exitCode;
}

} // namespace

// Ensures the packs in the order given and stops at the first that cannot be made ready, leaving
// out the later packs and the media. A failed update with an installed version to fall back on is
// milder: the pack is still reported ready, but the exit code tells of the failure.
QCoro::Task<int> runEnsure(Invocation invocation)
{
    AssetPackManager &manager = *invocation.manager;
    // A reference into the invocation is good across every co_await, because the coroutine holds
    // its own copy of the parameter.
    const QStringList &packIds = invocation.arguments;
    // The hooks, the view and `kept` are referred to by callbacks left in the manager's options,
    // so they are declared outside the loop and last for all the installs.
    InstallHooks hooks;
    hooks.install(manager);
    ProgressView view(invocation.porcelain);
    manager.installOptions().onLockWait = [&view](const QString &packId) {
        view.finishLine();
        writeError(QStringLiteral("brimble-packs: %1: waiting for another install to finish").arg(packId));
    };
    QList<KeptVersion> kept;
    // Runs during ensurePack, so failures are gathered here and printed after the pack's progress
    // line is finished.
    manager.installOptions().onKeptVersion = [&kept](const QString &packId, qint64 version,
                                                     std::exception_ptr failure) {
        kept.append(KeptVersion{packId, version, std::move(failure)});
    };
    int exitCode = 0;
    for (const QString &packId : packIds) {
        hooks.packStarted();
        // Without this, the failures of an earlier pack would be reported again after the next
        // one.
        kept.clear();
        QString entry;
        try {
            // A named callback: g++ 12 destroys a std::function built inside a co_await
            // expression twice.
            AssetPackProgress onProgress = progressTo(view);
            entry = co_await manager.ensurePack(packId, std::move(onProgress));
        } catch (...) {
            view.finishLine();
            // The state of the manifest is told before the failure itself, since it may explain
            // it.
            noteStoredManifest(manager);
            reportManifestRefusal(manager, false);
            co_return reportFailure(std::current_exception());
        }
        hooks.packDone(packId);
        view.finishLine();
        noteStoredManifest(manager);
        // The manager's refusal text concerns the manifest, not one pack, so repeating it after
        // each pack would add nothing.
        if (packId == packIds.first())
            reportManifestRefusal(manager, true);
        // Each entry names its own pack, and that name is printed, not the one this round asked
        // for. The exit code set here stays set even if the later packs succeed.
        for (const KeptVersion &failed : kept) {
            exitCode = reportFailure(failed.failure);
            writeError(QStringLiteral("brimble-packs: %1: the installed version %2 stays in use")
                           .arg(failed.packId)
                           .arg(failed.version));
        }
        writeOut(QStringLiteral("ready\t%1\t%2\n").arg(packId, entry));
    }
    if (invocation.ensureMedia) {
        const int mediaExit = co_await ensureMedia(manager, view);
        // The larger code wins, so media that went well (0) do not hide an earlier pack failure,
        // and a media failure shows even when all packs were ready.
        exitCode = std::max(exitCode, mediaExit);
    }
    co_return exitCode;
}

namespace {

// The manifest status compares with, after saying who signed it.
QCoro::Task<AssetPackManifest> statusManifest(AssetPackManager &manager, bool porcelain)
{
    // Declared outside the try so that the manifest can still be used after it.
    std::optional<AssetPackManifest> loaded;
    try {
        loaded = co_await manager.loadManifest();
    } catch (...) {
        reportManifestRefusal(manager, false);
        // runStatus turns the exception into a message and an exit code; here only the refusal is
        // added first.
        throw;
    }
    reportManifestRefusal(manager, true);
    // Empty when no signature was checked. The table then names the origin of a manifest fresh
    // from the server, or for a stored one says nothing here, as its heading will. Porcelain
    // prints a line only when there is a signer to name.
    const auto trust = manager.manifestTrust();
    // Offline, the table's heading names the stored copy.
    if (!porcelain && !manager.manifestOrigin().storedCopy)
        writeOut(QStringLiteral("Manifest from %1\n").arg(manager.describeManifestOrigin()));
    else if (!porcelain && trust)
        writeOut(
            QStringLiteral("Manifest: signed by %1, serial %2\n").arg(trust->keyName).arg(trust->serial));
    else if (trust)
        writeOut(QStringLiteral("manifest\tsigned\t%1\t%2\n").arg(trust->keyName).arg(trust->serial));
    co_return AssetPackManifest(*loaded);
}

// The packs status lists: the manifest's, then the installed ones it no longer lists.
QStringList statusPackIds(AssetPackManager &manager, const AssetPackManifest &manifest)
{
    QStringList ids;
    // Keeps the manifest's own order. An id that cannot be used is printed percent-encoded, with
    // spaces left readable: a, tab, b comes out as a%09b and stays on one line.
    for (const auto &[packId, pack] : manifest.packs()) {
        // An id that cannot name a folder is never installed; one with a tab or a line
        // break would also forge lines of this listing.
        if (AssetPackManager::isUsablePackId(packId))
            ids.append(packId);
        else
            writeError(QStringLiteral("brimble-packs: the manifest lists a pack whose id cannot be used: %1")
                           .arg(QString::fromLatin1(packId.toUtf8().toPercentEncoding(" "))));
    }
    // Installed packs that the manifest no longer lists still take space.
    for (const QString &packId : manager.installedPackIds()) {
        // The manifest's packs are already in the list, so this test keeps an installed one from
        // being listed twice.
        if (!ids.contains(packId))
            ids.append(packId);
    }
    return ids;
}

struct StatusRows {
    // Each row has five cells: pack, manifest version, installed version, current or not, size.
    // The headings, the total row and the porcelain output all count on this order.
    QList<QStringList> rows;
    // In bytes; it is formatted only when printed.
    qint64 total = 0;
    QStringList sources; // "PACK: from WHERE", for the packs whose install recorded it
};

// The manifest is taken by value so that the pointers from find() lead into the coroutine's own
// copy and hold across each co_await.
QCoro::Task<StatusRows> statusRows(AssetPackManager &manager, AssetPackManifest manifest, bool porcelain)
{
    StatusRows result;
    for (const QString &packId : statusPackIds(manager, manifest)) {
        // Null for an installed pack that the manifest no longer lists. Its row shows "-" as the
        // manifest version and "no" for current.
        const AssetPack *pack = manifest.find(packId);
        const std::optional<qint64> installed = co_await manager.installedVersion(packId);
        bool current = false;
        if (pack)
            current = co_await manager.isCurrent(packId, *pack);
        const qint64 size = co_await manager.sizeOnDisk(packId);
        // The size counts whether or not a version was found, so what lies on disk for the pack is
        // part of the total.
        result.total += size;
        if (installed) {
            const std::optional<PackIndex> index = co_await manager.readIndex(packId);
            // An index may be absent or have no source recorded. Such a pack simply gets no line
            // in the list of origins.
            if (index && !index->source.isEmpty())
                result.sources.append(QStringLiteral("  %1: from %2").arg(packId, index->source));
        }
        // Scripts get the plain number of bytes, 0 included; people get a formatted size, or "-"
        // for nothing on disk.
        result.rows.append({packId, pack ? QString::number(pack->version) : QStringLiteral("-"),
                            installed ? QString::number(*installed) : QStringLiteral("-"),
                            current ? QStringLiteral("yes") : QStringLiteral("no"),
                            porcelain
                                ? QString::number(size)
                                : (size > 0 ? AssetPackManager::formatBytes(size) : QStringLiteral("-"))});
    }
    co_return result;
}

// Takes the rows by value because it adds the headings and the total to them before they are laid
// out.
void writeStatusTable(StatusRows status, const ManifestOrigin &origin)
{
    if (origin.storedCopy) {
        QString first = unreachableText(origin);
        // The text is made for the middle of a line ("the content server...") and here begins a
        // sentence. Both forms of it are non-empty, so the first character exists.
        first[0] = first[0].toUpper();
        writeOut(QStringLiteral("%1.\nShowing the stored manifest from %2: whether a newer version exists "
                                "is unknown.\n\n")
                     .arg(first, AssetPackManager::describeSavedAt(origin.savedAt)));
    }
    // "CURRENT" would claim too much when the comparison was with a stored manifest, so the
    // heading changes while the cells stay the same.
    status.rows.prepend({QStringLiteral("PACK"), QStringLiteral("MANIFEST"), QStringLiteral("INSTALLED"),
                         origin.storedCopy ? QStringLiteral("MATCHES STORED") : QStringLiteral("CURRENT"),
                         QStringLiteral("SIZE")});
    status.rows.append(
        {QStringLiteral("total"), QString(), QString(), QString(),
         status.total > 0 ? AssetPackManager::formatBytes(status.total) : QStringLiteral("-")});
    writeTable(status.rows);
    // Shown when at least one install recorded its source; porcelain output does not contain this
    // part.
    if (!status.sources.isEmpty())
        writeOut(QStringLiteral("\nWhere the installed archives came from:\n%1\n")
                     .arg(status.sources.join(u'\n')));
}

} // namespace

// Loads the manifest, compares each pack with it and prints the result either as plain rows or as
// a table. Packs that are outdated or not installed are findings, not failures, and leave the exit
// code at 0.
QCoro::Task<int> runStatus(Invocation invocation)
{
    AssetPackManager &manager = *invocation.manager;
    const bool porcelain = invocation.porcelain;
    try {
        const AssetPackManifest manifest = co_await statusManifest(manager, porcelain);
        // Offline, the packs are compared with the stored manifest, which may be old: say
        // so, rather than call them current.
        const ManifestOrigin origin = manager.manifestOrigin();
        // The table says this in its own heading, so the separate notice is for porcelain, where
        // it goes to stderr and stays out of the rows. A refusal was already reported by
        // statusManifest.
        if (origin.storedCopy && porcelain && manager.manifestRefusal().isEmpty())
            writeError(QStringLiteral("brimble-packs: %1; showing the stored manifest from %2")
                           .arg(unreachableText(origin), AssetPackManager::describeSavedAt(origin.savedAt)));
        const StatusRows status = co_await statusRows(manager, manifest, porcelain);
        if (porcelain) {
            for (const QStringList &row : status.rows)
                writeOut(row.join(u'\t') + u'\n');
            // Four tabs leave three cells empty and put the total in the fifth column, under the
            // packs' sizes.
            writeOut(QStringLiteral("total\t\t\t\t%1\n").arg(status.total));
            co_return 0;
        }
        writeStatusTable(status, origin);
    } catch (...) {
        co_return reportFailure(std::current_exception());
    }
    co_return 0;
}

namespace {

// After verify: its "ok" speaks of the files, not of newer versions, and verify asks no
// server; what the stored manifest said, and when, is all that is known offline.
QCoro::Task<> describeCurrency(AssetPackManager &manager, QStringList packIds)
{
    writeOut(QStringLiteral("\nThe files were compared with what each install recorded; the content server "
                            "was not asked for newer versions (status asks it).\n"));
    // Empty when no manifest was ever kept on this machine; then nothing can be said about
    // versions, which is not an error.
    const std::optional<StoredManifest> stored = co_await manager.storedManifest();
    if (!stored) {
        writeOut(QStringLiteral("No stored manifest: whether newer versions exist is unknown.\n"));
        co_return;
    }
    QStringList newer;
    for (const QString &packId : packIds) {
        const AssetPack *pack = stored->manifest.find(packId);
        // A pack the stored manifest does not list has nothing to be compared with. An unusable id
        // is passed over before it is used to look up an installed version.
        if (!pack || !AssetPackManager::isUsablePackId(packId))
            continue;
        const std::optional<qint64> installed = co_await manager.installedVersion(packId);
        // Tests for a different version, not a higher one. With 5 installed and 4 in the stored
        // manifest the pack is listed too, which is why the text speaks of "other versions".
        if (installed && *installed != pack->version)
            newer.append(QStringLiteral("%1 (version %2; %3 installed)")
                             .arg(packId)
                             .arg(pack->version)
                             .arg(*installed));
    }
    const QString from = AssetPackManager::describeSavedAt(stored->savedAt);
    if (newer.isEmpty())
        writeOut(
            QStringLiteral("The stored manifest from %1 names no other version of these packs.\n").arg(from));
    else
        writeOut(QStringLiteral("The stored manifest from %1 names other versions of: %2.\n")
                     .arg(from, newer.join(QStringLiteral(", "))));
}

void writeDamage(const QString &packId, const PackDamage &damage, bool porcelain)
{
    // Pairs each word with a pointer to its list, so that both output forms walk the same three
    // kinds in the same order. The pointers lead into `damage`, which the caller keeps alive
    // during the call.
    const QList<QPair<QString, const QStringList *>> kinds = {{QStringLiteral("missing"), &damage.missing},
                                                              {QStringLiteral("changed"), &damage.changed},
                                                              {QStringLiteral("added"), &damage.added}};
    // One line for each file, then a closing line with the pack's state in the same form as "ok"
    // or "not-installed". A script can therefore look for the state in the second column.
    if (porcelain) {
        for (const auto &[kind, paths] : kinds) {
            for (const QString &path : *paths)
                writeOut(packId + u'\t' + kind + u'\t' + path + u'\n');
        }
        writeOut(packId + QStringLiteral("\tdamaged\n"));
        return;
    }
    writeOut(QStringLiteral("%1: damaged (%2 missing, %3 changed, %4 added)\n")
                 .arg(packId)
                 .arg(damage.missing.size())
                 .arg(damage.changed.size())
                 .arg(damage.added.size()));
    for (const auto &[kind, paths] : kinds) {
        // The word is padded to nine characters, so "missing" gets two spaces and "added" four,
        // and the paths line up.
        for (const QString &path : *paths)
            writeOut(QStringLiteral("  ") + kind.leftJustified(9) + path + u'\n');
    }
}

// Writes what verify found of one pack; whether the pack is to be installed again.
bool writeVerification(const QString &packId, const PackVerification &verification, bool porcelain,
                       bool repair, int &exitCode)
{
    using State = PackVerification::State;
    // Two results leave here: the return value says whether the pack needs installing again, and
    // `exitCode` is changed only for a pack that is not installed. For a damaged one the caller
    // decides, since repair may still put it right.
    switch (verification.state) {
    case State::Ok:
        writeOut(porcelain ? packId + QStringLiteral("\tok\n") : packId + QStringLiteral(": ok\n"));
        return false;
    case State::NotInstalled:
        writeOut(porcelain ? packId + QStringLiteral("\tnot-installed\n")
                           : packId + QStringLiteral(": not installed\n"));
        // Nothing to repair is not a repair: ensure installs a pack.
        if (repair)
            writeError(QStringLiteral("brimble-packs: %1 is not installed, so it cannot be repaired "
                                      "(brimble-packs ensure %1 installs it)")
                           .arg(packId));
        exitCode = kExitFailure;
        return false;
    case State::NoIndex:
        writeOut(porcelain ? packId + QStringLiteral("\tno-index\n")
                           : packId + QStringLiteral(": no file index (installed before file indexes were "
                                                     "kept); repair installs it again\n"));
        // Without an index there is nothing to compare the files with, so the pack is treated like
        // a damaged one.
        return true;
    case State::Damaged:
        writeDamage(packId, verification.damage, porcelain);
        return true;
    }
    // Each named state returns above; this serves a value outside them.
    return false;
}

struct VerifyOutcome {
    // Set for packs that are not installed or could not be checked. Damage alone leaves it at 0,
    // so callers have to look at `damaged` as well.
    int exitCode = 0;
    // Also holds packs without a file index, which are repaired in the same way.
    QStringList damaged;
};

QCoro::Task<VerifyOutcome> verifyPacks(AssetPackManager &manager, QStringList packIds, bool porcelain,
                                       bool repair)
{
    VerifyOutcome outcome;
    for (const QString &packId : packIds) {
        PackVerification verification;
        try {
            verification = co_await manager.verifyPack(packId);
        } catch (...) {
            outcome.exitCode = reportFailure(std::current_exception());
            // A pack whose check threw does not enter `damaged`, so a repair will not reinstall it
            // on the strength of an unknown state.
            continue;
        }
        if (writeVerification(packId, verification, porcelain, repair, outcome.exitCode))
            outcome.damaged.append(packId);
    }
    co_return outcome;
}

// Reinstalls the packs one by one and goes on after a failure. An empty list gives 0 without
// touching the manager.
QCoro::Task<int> repairPacks(AssetPackManager &manager, QStringList damaged, bool porcelain)
{
    int exitCode = 0;
    ProgressView view(porcelain);
    // One callback serves all packs. It refers to `view`, which is declared before it and so is
    // destroyed after it.
    const AssetPackProgress progress = progressTo(view);
    for (const QString &packId : damaged) {
        QString entry;
        try {
            entry = co_await manager.reinstallPack(packId, progress);
        } catch (...) {
            view.finishLine();
            noteStoredManifest(manager);
            exitCode = reportFailure(std::current_exception());
            continue;
        }
        view.finishLine();
        noteStoredManifest(manager);
        writeOut(QStringLiteral("repaired\t%1\t%2\n").arg(packId, entry));
    }
    co_return exitCode;
}

// Naming no packs means all installed ones, for verify and repair alike.
QStringList packsToVerify(const Invocation &invocation)
{
    return invocation.arguments.isEmpty() ? invocation.manager->installedPackIds() : invocation.arguments;
}

} // namespace

QCoro::Task<int> runVerify(Invocation invocation)
{
    AssetPackManager &manager = *invocation.manager;
    const QStringList packIds = packsToVerify(invocation);
    const VerifyOutcome outcome = co_await verifyPacks(manager, packIds, invocation.porcelain, false);
    // These are sentences for people; porcelain output keeps to the lines for each pack.
    if (!invocation.porcelain)
        co_await describeCurrency(manager, packIds);
    // Any damaged pack fails the command. Otherwise the code tells whether some pack was not
    // installed or could not be checked.
    co_return outcome.damaged.isEmpty() ? outcome.exitCode : kExitFailure;
}

// Verifies first and reinstalls just the packs found damaged or without an index, so packs that
// are in order are left alone.
QCoro::Task<int> runRepair(Invocation invocation)
{
    AssetPackManager &manager = *invocation.manager;
    const QStringList packIds = packsToVerify(invocation);
    const VerifyOutcome outcome = co_await verifyPacks(manager, packIds, invocation.porcelain, true);
    const int repaired = co_await repairPacks(manager, outcome.damaged, invocation.porcelain);
    // A failure while verifying outlasts a good repair. If one pack is repaired and another named
    // pack is not installed, the command still fails.
    co_return outcome.exitCode != 0 ? outcome.exitCode : repaired;
}

namespace {

// Why a pack may not be removed (it is not installed, or installed packs that stay
// depend on it), or empty.
QCoro::Task<QString> removalRefusal(AssetPackManager &manager, QString packId, QStringList removed,
                                    bool force)
{
    // A pack counts as installed if it is in this list or if a version can be read for it; either
    // one is enough.
    const QStringList installed = manager.installedPackIds();
    std::optional<qint64> version;
    // The id is tested before it reaches installedVersion, and an unusable one is then refused as
    // not installed.
    if (AssetPackManager::isUsablePackId(packId))
        version = co_await manager.installedVersion(packId);
    if (!AssetPackManager::isUsablePackId(packId) || (!installed.contains(packId) && !version))
        co_return QStringLiteral("brimble-packs: the pack %1 is not installed").arg(packId);
    // Force skips the question of dependents but not the test above: a pack that is not installed
    // is refused either way.
    if (force)
        co_return QString();
    QStringList dependents = co_await manager.installedDependents(packId);
    // Dependents that go in the same command do not count. If B depends on A, removing A alone is
    // refused, while removing A and B together passes, in either order.
    dependents.removeIf([&](const QString &id) { return removed.contains(id); });
    if (dependents.isEmpty())
        co_return QString();
    co_return QStringLiteral("brimble-packs: not removing %1: the installed %2 %3 on it (--force removes it "
                             "anyway)")
        .arg(packId, dependents.join(QStringLiteral(", ")),
             dependents.size() == 1 ? QStringLiteral("pack depends") : QStringLiteral("packs depend"));
}

} // namespace

QCoro::Task<int> runRemove(Invocation invocation)
{
    AssetPackManager &manager = *invocation.manager;
    const QStringList &packIds = invocation.arguments;
    try {
        // All packs are checked before the first is removed, so a refusal for the last one leaves
        // the others in place.
        for (const QString &packId : packIds) {
            const QString refusal = co_await removalRefusal(manager, packId, packIds, invocation.force);
            if (!refusal.isEmpty()) {
                writeError(refusal);
                co_return kExitFailure;
            }
        }
        // An exception here ends the command partway. Packs already removed stay removed, and each
        // of them has had its line.
        for (const QString &packId : packIds) {
            co_await manager.removePack(packId);
            writeOut(QStringLiteral("removed\t%1\n").arg(packId));
        }
    } catch (...) {
        co_return reportFailure(std::current_exception());
    }
    co_return 0;
}

namespace {

QCoro::Task<int> mirrorMedia(PackMirror &mirror, ProgressView &view, AssetPackProgress progress)
{
    int exitCode = 0;
    const MediaMirrorOutcome outcome = co_await mirror.mirrorMedia(progress);
    view.finishLine();
    // Not a failure: the packs are mirrored by now, and the exit code stays 0.
    if (!outcome.indexFound)
        writeError(QStringLiteral("brimble-packs: the content server has no media index (%1); only the "
                                  "packs were mirrored")
                       .arg(outcome.indexUrl.toString()));
    for (const MirroredMedia &file : outcome.files)
        writeOut(QStringLiteral("media\t%1\t%2\n")
                     .arg(file.path, file.fetched ? QStringLiteral("fetched") : QStringLiteral("unchanged")));
    // Files that failed are reported after those that were copied. The code of the last failure is
    // returned, so a partly mirrored set does not pass as complete.
    for (const auto &[path, failure] : outcome.failures) {
        writeError(QStringLiteral("brimble-packs: the media file %1 could not be copied:").arg(path));
        exitCode = reportFailure(failure);
    }
    co_return exitCode;
}

} // namespace

QCoro::Task<int> runMirror(Invocation invocation)
{
    QStringList packIds = invocation.arguments;
    // The last argument is the folder and those before it are packs: "a b out" mirrors a and b
    // into out. There must be at least one argument, and the list is a copy because this call
    // shortens it.
    const QString folder = packIds.takeLast();
    ProgressView view(invocation.porcelain);
    const AssetPackProgress progress = progressTo(view);
    int exitCode = 0;
    try {
        PackMirror mirror(*invocation.manager, folder);
        // The options are set before open() and before any mirroring starts.
        mirror.setQuick(invocation.quick);
        mirror.setMedia(invocation.media);
        mirror.open();
        const QList<MirroredPack> mirrored = co_await mirror.mirrorPacks(packIds, progress);
        view.finishLine();
        // Written after mirrorPacks has returned for the whole list, so if it throws, no
        // "mirrored" line appears.
        for (const MirroredPack &pack : mirrored)
            writeOut(QStringLiteral("mirrored\t%1\t%2\t%3\n")
                         .arg(pack.id)
                         .arg(pack.version)
                         .arg(pack.fetched ? QStringLiteral("fetched") : QStringLiteral("unchanged")));
        // Runs after the packs, and its failures alone decide the exit code here, as a pack
        // failure has already left through the catch.
        if (invocation.media)
            exitCode = co_await mirrorMedia(mirror, view, progress);
    } catch (...) {
        view.finishLine();
        co_return reportFailure(std::current_exception());
    }
    co_return exitCode;
}

namespace {

// Prints the serial and key name found in the signed result, not the arguments, so the line shows
// what was actually signed.
int signManifest(const QString &keyPath, const QString &manifestPath, qint64 serial)
{
    try {
        const SignedManifest signedManifest = signManifestFile(keyPath, manifestPath, serial);
        writeOut(QStringLiteral("signed\t%1\t%2\t%3\n")
                     .arg(manifestPath)
                     .arg(signedManifest.serial)
                     .arg(publisherKeyName(signedManifest.publicKey)));
    } catch (...) {
        return reportFailure(std::current_exception());
    }
    return 0;
}

// The order of the steps matters: packs and manifest first, then the media index, whose digest is
// written into the manifest, and the signature last, since it must cover the finished manifest.
int buildPacksAndManifest(const QString &sourceDir, const QString &outDir, const QString &mediaDir,
                          const QString &signKey, qint64 serial)
{
    try {
        // An unusable key stops the build before anything is written.
        if (!signKey.isEmpty())
            publicKeyOfKeyFile(signKey);
        for (const BuiltPack &pack : buildPacks(sourceDir, outDir))
            writeOut(QStringLiteral("built\t%1\t%2\t%3\t%4\t%5\n")
                         .arg(pack.id)
                         .arg(pack.version)
                         .arg(pack.archiveName)
                         .arg(pack.size)
                         .arg(pack.sha256));
        // The manifest is already in the output folder when buildPacks returns; the steps below
        // add to it and sign it.
        const QString manifestPath = outDir + QStringLiteral("/manifest.json");
        writeOut(QStringLiteral("manifest\t%1\n").arg(manifestPath));
        if (!mediaDir.isEmpty()) {
            // The index file has to be complete before its digest goes into the manifest.
            const QList<MediaFile> files = buildMediaIndex(mediaDir);
            const QString indexPath = mediaDir + u'/' + QLatin1String(kMediaIndexName);
            // The manifest names the index's digest: signing it signs every video.
            addMediaIndexToManifest(manifestPath, indexPath);
            writeOut(QStringLiteral("media-index\t%1\t%2\n").arg(indexPath).arg(files.size()));
        }
        const QString signaturePath = manifestPath + QLatin1String(kSignatureFileSuffix);
        if (signKey.isEmpty()) {
            // A signature of an earlier build would not match the new manifest.
            if (QFileInfo::exists(signaturePath) && !QFile::remove(signaturePath))
                throw PackSigningError(
                    QStringLiteral("Cannot remove the old signature %1").arg(signaturePath));
            return 0;
        }
        // Nothing may change the manifest after this, or the signature would no longer fit it.
        return signManifest(signKey, manifestPath, serial);
    } catch (...) {
        return reportFailure(std::current_exception());
    }
}

// Shared by keygen and the command that shows a public key: `create` chooses between making a new
// private key file and reading an existing one. Only the public half is printed.
int writePublicKey(const QString &keyPath, bool porcelain, bool create)
{
    try {
        const QByteArray publicKey = create ? createPrivateKeyFile(keyPath) : publicKeyOfKeyFile(keyPath);
        const QString text = publisherKeyText(publicKey);
        writeOut(porcelain ? QStringLiteral("public-key\t%1\n").arg(text) : text + u'\n');
    } catch (...) {
        return reportFailure(std::current_exception());
    }
    return 0;
}

} // namespace

// Expects the source folder and the output folder as the first two arguments. It is a coroutine so
// that it has the same form as the other commands; the work is done without suspending.
QCoro::Task<int> runBuild(Invocation invocation)
{
    co_return buildPacksAndManifest(invocation.arguments[0], invocation.arguments[1], invocation.mediaDir,
                                    invocation.signKey, invocation.serial);
}

QCoro::Task<int> runKeygen(Invocation invocation)
{
    co_return writePublicKey(invocation.arguments[0], invocation.porcelain, true);
}

QCoro::Task<int> runPublicKey(Invocation invocation)
{
    co_return writePublicKey(invocation.arguments[0], invocation.porcelain, false);
}

QCoro::Task<int> runSign(Invocation invocation)
{
    co_return signManifest(invocation.arguments[0], invocation.arguments[1], invocation.serial);
}

namespace {

// A store that keeps nothing: verify-manifest reads no state and leaves none.
class NoPreferencesStore final : public PreferencesStore {
public:
    // Reads find nothing and the writes below finish at once without storing, so the manager
    // behaves as on a machine it has not run on before.
    QCoro::Task<std::optional<QString>> getString(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<qint64>> getInt(QString) override { co_return std::nullopt; }
    QCoro::Task<> setString(QString, QString) override { co_return; }
    QCoro::Task<> setInt(QString, qint64) override { co_return; }
    QCoro::Task<> setValues(QMap<QString, PreferenceValue>) override { co_return; }
    QCoro::Task<> remove(QString) override { co_return; }
};

// The manifest address that a folder, a server's base address or a manifest's own
// address names.
QUrl manifestAddressOf(const QString &target)
{
    const QString manifestPath = QString::fromLatin1(AssetPackManager::kManifestPath);
    if (target.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) ||
        target.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive)) {
        const QUrl url(target);
        // Looks at the path alone, so a query after ".json" does not matter. Such an address is
        // taken as the manifest's own.
        if (url.path().endsWith(QStringLiteral(".json")))
            return url;
        QString base = target;
        // The manifest path is appended without adding a separator, so slashes at the end are
        // dropped first; a base with none, one or two of them gives the same address.
        while (base.endsWith(u'/'))
            base.chop(1);
        return QUrl(base + manifestPath);
    }
    // A plain path is made absolute, so a relative argument is understood from the current folder.
    const QString path = target.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)
                             ? QUrl(target).toLocalFile()
                             : QFileInfo(target).absoluteFilePath();
    // Local targets are tried from the most exact: the file itself, then manifest.json directly in
    // the folder, as build leaves it, and last the folder laid out like a server. That last path
    // is not tested here; if nothing is there, fetching it fails later.
    if (QFileInfo(path).isFile())
        return QUrl::fromLocalFile(path);
    if (QFileInfo(path + QStringLiteral("/manifest.json")).isFile())
        return QUrl::fromLocalFile(path + QStringLiteral("/manifest.json"));
    return QUrl::fromLocalFile(path + manifestPath);
}

} // namespace

// Checks a published manifest as a client would, using the configured keys but no stored state. No
// "ok" line appears until the signature and any media index have both passed.
QCoro::Task<int> runVerifyManifest(Invocation invocation)
{
    const QString target = invocation.arguments.first();
    const PublisherKeys keys = configuredPublisherKeys();
    // Without a key there is nothing to check a signature against, so this is a failure, not an
    // "ok".
    if (!keys.isSet()) {
        writeError(QStringLiteral("brimble-packs: no publisher key is set: set publisher_keys (or "
                                  "BRIMBLE_PUBLISHER_KEYS) to the publisher's public key"));
        co_return kExitFailure;
    }
    const QUrl address = manifestAddressOf(target);
    // A local file needs no such permission; any other address has to pass the same test as a pack
    // address.
    if (!address.isLocalFile() && !isAllowedPackAddress(address)) {
        writeError(QStringLiteral("brimble-packs: the address \"%1\" is not allowed: use http or https")
                       .arg(target));
        co_return kExitFailure;
    }
    // The reason is said below, once.
    QLoggingCategory::setFilterRules(QStringLiteral("brimble.packs.warning=false"));
    // The manager is given the store by reference, so the store is created first and outlives it.
    auto store = std::make_shared<NoPreferencesStore>();
    AssetPackManager manager(*store, appSupportDirectory(), address);
    manager.setPublisherKeys(keys);
    try {
        const ManifestFiles files = co_await manager.fetchManifestFiles();
        // The media index it names, checked against its signed digest.
        const AssetPackManifest manifest = AssetPackManifest::fromJson(
            parseManifestText(files.body.constData(), files.body.constData() + files.body.size()), address);
        // Held back until the signature line is written. If fetching the index throws, neither
        // line appears.
        QString mediaLine;
        if (!manifest.mediaIndexProblem().isEmpty()) {
            writeError(QStringLiteral("brimble-packs: %1: %2")
                           .arg(address.toDisplayString(), manifest.mediaIndexProblem()));
            // A media index entry that cannot be used fails the check even though the signature
            // was good; having no entry at all, below, is just a warning.
            co_return kExitFailure;
        }
        if (manifest.mediaIndex()) {
            const QList<MediaFile> media = co_await manager.media().fetchIndex(*manifest.mediaIndex());
            mediaLine = invocation.porcelain
                            ? QStringLiteral("media-index\t%1\n").arg(media.size())
                            : QStringLiteral("ok: the media index lists %1 files, its digest "
                                             "is the signed one\n")
                                  .arg(media.size());
        } else {
            writeError(QStringLiteral("brimble-packs: %1 names no media index (build --media): videos are "
                                      "not checked")
                           .arg(address.toDisplayString()));
        }
        writeOut(invocation.porcelain
                     ? QStringLiteral("ok\t%1\t%2\n").arg(files.trust->keyName).arg(files.trust->serial)
                     : QStringLiteral("ok: signed by %1, serial %2\n")
                           .arg(files.trust->keyName)
                           .arg(files.trust->serial));
        // Empty when the manifest names no media index, and then adds nothing to the output.
        writeOut(mediaLine);
    } catch (const ManifestSignatureError &e) {
        // This handler stands before the general one, so a signature error shows its own reason
        // instead of the general description.
        writeError(QStringLiteral("brimble-packs: %1: %2").arg(address.toDisplayString(), e.reason()));
        co_return kExitFailure;
    } catch (...) {
        writeError(QStringLiteral("brimble-packs: %1: %2")
                       .arg(address.toDisplayString(), describeError(std::current_exception())));
        co_return kExitFailure;
    }
    co_return 0;
}

// Each setting's value in effect and where it comes from, in the order of kSettings
// (every setting there has its row here).
QCoro::Task<int> runSettings(Invocation)
{
    const auto row = [](const Setting &setting, const QString &value) {
        // When nothing sets the value, the source column reads "default". The value is worked out
        // by the caller, so the column tells where it came from, not whether it is valid.
        const std::optional<SettingValue> found = lookupSetting(setting);
        writeOut(
            QStringLiteral("%1\t%2\t%3\n")
                .arg(QLatin1String(setting.key), value, found ? found->source : QStringLiteral("default")));
    };
    // The defaults are those of the places that read each setting.
    const auto flag = [](const Setting &setting, bool defaultValue) {
        // The default given here has to match the one used where the setting takes effect, or the
        // listing would show a value that is not in force.
        return settingFlag(setting, defaultValue) ? QStringLiteral("true") : QStringLiteral("false");
    };
    row(kContentServerSetting, addressForDisplay(contentServerBase()));
    row(kAllowPlainHttpSetting, flag(kAllowPlainHttpSetting, false));
    row(kDiscoverServersSetting, flag(kDiscoverServersSetting, true));
    row(kTrustLocalServersSetting, flag(kTrustLocalServersSetting, false));
    row(kFullscreenSetting, flag(kFullscreenSetting, false));
    const PublisherKeys keys = configuredPublisherKeys();
    QStringList names;
    for (const QByteArray &key : keys.keys)
        names.append(publisherKeyText(key));
    // Keys that cannot be used show as "(not usable)" in the row, with the reason on stderr, so
    // the output keeps its three columns. No keys at all gives an empty value.
    row(kPublisherKeysSetting, keys.problem.isEmpty() ? names.join(u',') : QStringLiteral("(not usable)"));
    if (!keys.problem.isEmpty())
        writeError(QStringLiteral("brimble-packs: %1").arg(keys.problem));
    // Notice keys are configured separately from the publisher's and are shown by the same rules.
    const PublisherKeys noticeKeys = configuredNoticeKeys();
    QStringList noticeKeyTexts;
    for (const QByteArray &key : noticeKeys.keys)
        noticeKeyTexts.append(publisherKeyText(key));
    row(kNoticeKeysSetting,
        noticeKeys.problem.isEmpty() ? noticeKeyTexts.join(u',') : QStringLiteral("(not usable)"));
    if (!noticeKeys.problem.isEmpty())
        writeError(QStringLiteral("brimble-packs: %1").arg(noticeKeys.problem));
    // Shown in whole MiB, rounded down: 2147483648 bytes is printed as 2048.
    row(kMediaCacheSizeSetting, QString::number(configuredMediaCacheBytes() / (1024 * 1024)));
    // A class too long to send is said on stderr (brimble.notices) and shows empty.
    row(kClassSetting, PushNotificationService::className());
    // The text in brackets is shown when no name is set; it is a description, not a value to copy
    // into the setting.
    row(kDeviceNameSetting, settingText(kDeviceNameSetting, QStringLiteral("(the computer's name)")));
    co_return 0;
}

} // namespace brimble::packscli
