/*
 * Runs a real AssetPackManager against a local HTTP server and checks what an install or update
 * leaves behind. The Installer fixture holds the server, preferences store, temporary folder and
 * manager; adding a pack routes its archive and rewrites the manifest, and ensure() then drives
 * the manager to the end while collecting its progress reports. The manifest is fetched during an
 * ensure and kept for that run, so a change to it after that point takes effect only after
 * restart(), which replaces the manager but keeps store, folder and server. Tests judge the
 * outcome by the tree on disk, the recorded version key, the work folder's leftovers and the
 * requests the server saw.
 */
#include "Fakes.h"
#include "PackFixtures.h"
#include "RequiredPackFiles.h"
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/AssetPackTexts.h"
#include "base/Async.h"
#include "base/Http.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

using namespace brimble;
using test::HttpReply;
using test::PackRecord;
using namespace std::chrono_literals;
using Tree = QMap<QString, QByteArray>;
using Step = AssetPackManager::InstallStep;

namespace {

const QString kManifestPath = QString::fromLatin1(AssetPackManager::kManifestPath);
// Folder that a bare file name in a manifest record resolves to, so "songs.zip" is asked for as
// this path plus "songs.zip".
const QString kUploadFolder = QStringLiteral("/resource/brimbleeduction/assets/upload/");

// Turns the UTF-8 constants of packtext into the QString form that reports and exception messages
// are compared in.
QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// One call of the progress callback, as ensure() records it.
struct Report {
    QString packId;
    // Runs from 0.0 to 1.0: downloading stays at or below 0.95, verifying is 0.96, preparing 0.98
    // and ready 1.0. A report of 1.0 is what the tests take as "this pack is ready".
    double fraction;
    QString message;
};

// A content server with packs, and managers on one store and one folder; restart()
// begins a new run (a new manager, so the manifest is fetched again).
struct Installer {
    // The folder, server and store are declared before the manager, so they are destroyed after it
    // and are still there while it shuts down. Keep that order.
    QTemporaryDir dir;
    test::TestHttpServer server;
    // Outlives each manager, so a version key written in one run is what the next run finds.
    test::FakePreferencesStore store;
    std::unique_ptr<AssetPackManager> manager;
    // What the manifest is built from. A test may edit a record here, but the server sees the edit
    // only after serveManifest().
    QList<PackRecord> records;
    QMap<QString, QByteArray> archives; // pack id -> archive bytes as served
    // Holds the last ensure() only; the list is cleared when the next one begins.
    QList<Report> reports;
    // Kept as a member so that a manager made by a later restart gets the same limit as the first
    // one.
    std::chrono::milliseconds archiveLimit;

    // The first manager is made here, before a manifest route exists. That works because the
    // manifest is not asked for until an ensure, so packs can be added first.
    explicit Installer(std::chrono::milliseconds limit = AssetPackManager::kArchiveTimeLimit)
        : archiveLimit(limit)
    {
        restart();
    }

    // Options set through installOptions() belong to the run they were set in, so a test sets them
    // after the restart and not before it.
    void restart() { restartAt(server.url(kManifestPath)); }
    // A run against another manifest address (one where no server listens: offline).
    void restartAt(const QUrl &manifestUrl)
    {
        // The new manager is built before the assignment destroys the old one, so for a moment
        // both exist on the same store and folder.
        manager = std::make_unique<AssetPackManager>(store, dir.path(), manifestUrl,
                                                     AssetPackManager::kManifestTimeLimit, archiveLimit);
        manager->installed().setRequiredFiles(requiredPackFiles()); // as the app has it
    }

    QString content() const { return dir.path() + QStringLiteral("/brimble_content"); }
    // The version is not part of the name: "songs" is served at the upload folder plus "songs.zip"
    // for version 1 and 2 alike. A new version therefore replaces the route of the old one, and
    // downloads() counts requests across versions.
    QString archivePath(const QString &packId) const
    {
        return kUploadFolder + packId + QStringLiteral(".zip");
    }

    // Serves an archive for the pack and lists it in the manifest (replacing an earlier record).
    PackRecord &addArchive(const QString &packId, qint64 version, const QByteArray &archive,
                           QStringList dependencies = {})
    {
        // Dropping the earlier record keeps each id unique in the manifest. Removing and appending
        // can also move the list's storage, so a reference returned by an earlier call must not be
        // used after this one.
        records.removeIf([&](const PackRecord &record) { return record.id == packId; });
        // Digest and size are taken from the very bytes that are served, so a record agrees with
        // its archive until a test edits it. Even a malformed archive therefore gets past the
        // digest check and fails at a later step.
        records.append({packId, version, packId + QStringLiteral(".zip"), test::sha256Hex(archive),
                        qint64(archive.size()), packId + QStringLiteral("/index.html"), dependencies});
        archives.insert(packId, archive);
        server.route("GET", archivePath(packId), HttpReply::ok(archive));
        serveManifest();
        return records.last();
    }

    // Packs a tree of relative paths into an archive under a folder named after the pack, then
    // serves it. The returned record can be changed before the ensure, followed by
    // serveManifest().
    PackRecord &addPack(const QString &packId, qint64 version, const Tree &files,
                        QStringList dependencies = {})
    {
        return addArchive(packId, version, test::packArchive(packId, files), std::move(dependencies));
    }

    // Builds the JSON from the records as they are at this moment; later edits do not reach the
    // route by themselves.
    void serveManifest() { server.route("GET", kManifestPath, HttpReply::json(test::manifestJson(records))); }

    // Runs the asynchronous ensurePack to its end and returns the path of the pack's entry file. A
    // failure comes out as the exception it was, which is what the tests that expect one catch.
    QString ensure(const QString &packId)
    {
        reports.clear();
        return test::run(manager->ensurePack(packId, [this](QString id, double fraction, QString message) {
            reports.append({id, fraction, message});
        }));
    }

    // Ensures a pack whose update fails while its installed version stays in use: the
    // ensure succeeds with the installed entry, and the failure is what it returns.
    std::exception_ptr failedUpdate(const QString &packId, qint64 installedVersion)
    {
        // Stays null unless the callback names the expected pack and version, so one null check in
        // the test covers the callback, its arguments and the returned path.
        std::exception_ptr failure;
        manager->installOptions().onKeptVersion = [&](const QString &id, qint64 version,
                                                      std::exception_ptr error) {
            if (id == packId && version == installedVersion)
                failure = error;
        };
        const QString entry = ensure(packId);
        // The handler refers to locals of this call, so it must not remain set once they are gone.
        manager->installOptions().onKeptVersion = {};
        // An ensure that succeeds with some other path did not keep the installed version as
        // claimed; null makes the caller's check fail.
        if (entry != content() + u'/' + packId + QStringLiteral("/index.html"))
            return {};
        return failure;
    }

    // Counts requests, not successes: an attempt answered with 503 or cut off halfway counts too.
    // Archives served from another address are not included.
    int downloads(const QString &packId) const { return server.count("GET", archivePath(packId)); }
    // An invalid QVariant means that no version is recorded, which the tests compare with
    // QVariant().
    QVariant versionKey(const QString &packId) const
    {
        return store.values.value(QStringLiteral("asset_pack_version_") + packId);
    }
    // Relative paths mapped to contents, with a symbolic link shown as "-> " and its target.
    // Comparing the whole map finds surplus files as well as missing ones.
    Tree tree(const QString &packId) const { return test::readTree(content() + u'/' + packId); }
    // Names left in the manager's work folder. A finished install leaves none; a transfer that
    // broke off may leave its part file and the JSON beside it.
    QStringList leftovers() const { return test::listNames(content() + QStringLiteral("/.downloads")); }
};

// What a failure was: an AssetPackException's message, else the kind of failure.
QString failureOf(std::exception_ptr failure)
{
    // The pointer must not be null, since rethrowing a null one is undefined; callers check it
    // first. Handlers are tried in order, so the redirect and timeout types stand ahead of
    // HttpError: one that derives from it would otherwise be reported as "http".
    try {
        std::rethrow_exception(failure);
    } catch (const AssetPackException &e) {
        return e.message;
    } catch (const HttpRedirectRefused &) {
        return QStringLiteral("redirect refused");
    } catch (const HttpTimeout &) {
        return QStringLiteral("timeout");
    } catch (const HttpError &) {
        return QStringLiteral("http");
    } catch (const PackArchiveError &) {
        return QStringLiteral("archive");
    } catch (const PackRefusedError &) {
        return QStringLiteral("refused");
    } catch (...) {
        // Puts an unexpected exception into words, so that a failed comparison shows what was
        // thrown.
        return describeError(std::current_exception());
    }
}

// Has old.txt, which version 2 lacks, while version 2 has new.txt. An update that merged the trees
// instead of replacing the whole would show up in the comparison.
const Tree kSongsV1 = {{"index.html", "songs one"}, {"old.txt", "only in one"}, {"sub/a.txt", "a"}};
// A value that begins with "->" asks the archive builder for a symbolic link to the rest of the
// text.
const Tree kSongsV2 = {{"index.html", "songs two"},
                       {"new.txt", "only in two"},
                       {"sub/a.txt", "a2"},
                       {"link.txt", "->sub/a.txt"}};
// The same tree as it reads back from disk. The link has a space after the arrow here, so a plain
// file holding "->sub/a.txt" would not compare equal to a real link.
const Tree kSongsV2OnDisk = {{"index.html", "songs two"},
                             {"new.txt", "only in two"},
                             {"sub/a.txt", "a2"},
                             {"link.txt", "-> sub/a.txt"}};
// Has no link, so the same map serves both to build the archive and to compare with the disk.
// bg.gif is the file without which shared_assets does not count as installed.
const Tree kShared = {{"index.html", "shared"}, {"bg.gif", "GIF89a"}};

// Checks that a pack's reports run through the download phases and end installed.
void verifyDownloadReports(const QList<Report> &reports, const QString &packId, const QString &total)
{
    // At least one downloading report plus the three closing ones; the indexes counted from the
    // end below rely on it. A failed check returns from this helper only, so the calling test goes
    // on with the failure recorded.
    QVERIFY(reports.size() >= 4);
    // A downloading message has two lines: this text, then "received / total" with both sizes
    // formatted.
    const QString downloading = text(packtext::kDownloading) + u'\n';
    double previous = 0.0;
    // Stops before the three closing reports: with six reports it checks 0, 1 and 2.
    for (qsizetype i = 0; i + 3 < reports.size(); ++i) {
        const Report &report = reports[i];
        QCOMPARE(report.packId, packId);
        QVERIFY2(report.message.startsWith(downloading) &&
                     report.message.endsWith(QStringLiteral(" / ") + total),
                 qPrintable(report.message));
        // Progress may stand still but not fall back, and 0.95 is its ceiling so that the later
        // phases still move forward.
        QVERIFY(report.fraction >= previous && report.fraction <= 0.95);
        previous = report.fraction;
    }
    const qsizetype n = reports.size();
    QCOMPARE(reports[n - 3].fraction, 0.96);
    QCOMPARE(reports[n - 3].message, text(packtext::kVerifying));
    QCOMPARE(reports[n - 2].fraction, 0.98);
    QCOMPARE(reports[n - 2].message, text(packtext::kPreparing));
    QCOMPARE(reports[n - 1].fraction, 1.0);
    QCOMPARE(reports[n - 1].message, text(packtext::kReady));
}

// Picks out one pack's reports in their original order, wherever they stand in the list.
QList<Report> reportsOf(const QList<Report> &reports, const QString &packId)
{
    QList<Report> selected;
    for (const Report &report : reports) {
        if (report.packId == packId)
            selected.append(report);
    }
    return selected;
}

// Collects the lines of one logging category while it lives; they reach the test's
// output as well.
class CategoryLog {
public:
    explicit CategoryLog(const char *category)
    {
        _category = category;
        _lines = &lines;
        // The category and the list are set before the handler goes in, because collect() reads
        // both. The handler returned here is the one that messages are passed on to.
        _previous = qInstallMessageHandler(collect);
    }
    ~CategoryLog()
    {
        // Puts the earlier handler back before the pointer to this object's list is cleared.
        qInstallMessageHandler(_previous);
        _lines = nullptr;
    }
    // A copy would put the old handler back a second time when destroyed, while the collected
    // lines went on to the original object's list.
    CategoryLog(const CategoryLog &) = delete;
    CategoryLog &operator=(const CategoryLog &) = delete;

    // Goes away with the object, so a reference to it is good only while the CategoryLog lives.
    QStringList lines;

private:
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // Compares the category's text, since the same name may sit at another address. A message
        // can come without a category, hence the check before comparing.
        if (_lines && context.category && qstrcmp(context.category, _category) == 0)
            _lines->append(message);
        _previous(type, context, message);
    }

    // Qt's message handler is a plain function with no room for user data, so this state has to be
    // static. It follows that only one CategoryLog may live at a time.
    static inline const char *_category = nullptr;
    static inline QStringList *_lines = nullptr;
    static inline QtMessageHandler _previous = nullptr;
};

} // namespace

// Each slot is one test, and a slot ending in _data supplies the rows its namesake is run with.
// The tests make their own Installer, so no row or test inherits a folder, store or server from
// another.
class TestPackInstaller : public QObject {
    Q_OBJECT
private slots:
    // Installs a pack and its dependency into an empty folder, then ensures it again in the same
    // run to show that a current pack costs one report and no download.
    void installsAPackAfterItsDependency()
    {
        Installer installer;
        installer.addPack(QStringLiteral("shared_assets"), 1, kShared);
        installer.addPack(QStringLiteral("songs"), 3, kSongsV2, {QStringLiteral("shared_assets")});
        const QString entry = installer.ensure(QStringLiteral("songs"));
        QCOMPARE(entry, installer.content() + QStringLiteral("/songs/index.html"));
        QVERIFY(QDir::isAbsolutePath(entry));

        // First the dependency's phases, then the pack's.
        const qsizetype split = reportsOf(installer.reports, QStringLiteral("shared_assets")).size();
        // split counts the dependency's reports wherever they stand. If the two packs' reports
        // were mixed, the slices before and after it would hold the wrong pack and fail here or in
        // the helper.
        QCOMPARE(installer.reports.mid(0, split).last().packId, QStringLiteral("shared_assets"));
        verifyDownloadReports(installer.reports.mid(0, split), QStringLiteral("shared_assets"),
                              AssetPackManager::formatBytes(installer.archives["shared_assets"].size()));
        verifyDownloadReports(installer.reports.mid(split), QStringLiteral("songs"),
                              AssetPackManager::formatBytes(installer.archives["songs"].size()));

        QCOMPARE(installer.tree(QStringLiteral("songs")), kSongsV2OnDisk);
        QCOMPARE(installer.tree(QStringLiteral("shared_assets")), kShared);
        QCOMPARE(installer.versionKey(QStringLiteral("songs")), QVariant(qint64(3)));
        QCOMPARE(installer.versionKey(QStringLiteral("shared_assets")), QVariant(qint64(1)));
        QCOMPARE(installer.leftovers(), QStringList());

        // Again in the same run: both current, one report each, the same path.
        QCOMPARE(installer.ensure(QStringLiteral("songs")), entry);
        // One ready report for the dependency and one for the pack, with no downloading phases in
        // between.
        QCOMPARE(installer.reports.size(), 2);
        QCOMPARE(installer.reports[0].packId, QStringLiteral("shared_assets"));
        QCOMPARE(installer.reports[1].packId, QStringLiteral("songs"));
        QCOMPARE(installer.reports[1].fraction, 1.0);
        QCOMPARE(installer.reports[1].message, text(packtext::kReady));
        QCOMPARE(installer.downloads(QStringLiteral("songs")), 1);
    }

    // The new manager has to judge from the store and the folder alone that version 1 is current.
    // Clearing the request list first means that only the second run is counted: the manifest, and
    // no archive.
    void currentPackReportsOnceWithoutRequests()
    {
        Installer installer;
        installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        installer.ensure(QStringLiteral("songs"));
        installer.restart();
        installer.server.clearRequests();
        installer.ensure(QStringLiteral("songs"));
        QCOMPARE(installer.reports.size(), 1);
        QCOMPARE(installer.reports[0].packId, QStringLiteral("songs"));
        QCOMPARE(installer.reports[0].fraction, 1.0);
        QCOMPARE(installer.reports[0].message, text(packtext::kReady));
        QCOMPARE(installer.server.requests().size(), 1);
        QCOMPARE(installer.server.requests()[0].path, kManifestPath);
    }

    // "top" needs "a" and "b", and both need "base". The walk reaches base twice and reports it
    // ready twice, yet the archive is fetched once.
    void sharedDependencyIsCheckedTwiceAndDownloadedOnce()
    {
        Installer installer;
        installer.addPack(QStringLiteral("base"), 1, {{"index.html", "b"}});
        installer.addPack(QStringLiteral("a"), 1, {{"index.html", "a"}}, {QStringLiteral("base")});
        installer.addPack(QStringLiteral("b"), 1, {{"index.html", "b"}}, {QStringLiteral("base")});
        installer.addPack(QStringLiteral("top"), 1, {{"index.html", "t"}},
                          {QStringLiteral("a"), QStringLiteral("b")});
        installer.ensure(QStringLiteral("top"));
        QStringList finished;
        for (const Report &report : installer.reports) {
            // A report of 1.0 closes a pack's phases, so collecting these gives the order in which
            // packs became ready.
            if (report.fraction == 1.0)
                finished.append(report.packId);
        }
        QCOMPARE(finished, (QStringList{"base", "a", "base", "b", "top"}));
        QCOMPARE(installer.downloads(QStringLiteral("base")), 1);
    }

    // Shared dependencies along many paths: 40 levels of 2 packs, each depending on both
    // packs of the next level (2^40 paths). Each pack is handled once, dependencies first.
    void sharedDependenciesAreHandledOnce()
    {
        constexpr int kLevels = 40;
        Installer installer;
        // Names a pack by level and letter: id(3, 'a') is "l3a".
        const auto id = [](int level, char which) {
            return QStringLiteral("l%1%2").arg(level).arg(QChar(which));
        };
        for (int level = kLevels - 1; level >= 0; --level) {
            // The deepest level depends on nothing, which ends the walk.
            const QStringList next =
                level + 1 < kLevels ? QStringList{id(level + 1, 'a'), id(level + 1, 'b')} : QStringList();
            for (const char which : {'a', 'b'})
                installer.addPack(id(level, which), 1, {{"index.html", id(level, which).toUtf8()}}, next);
        }
        installer.ensure(id(0, 'a'));
        QStringList finished;
        for (const Report &report : installer.reports) {
            if (report.fraction == 1.0)
                finished.append(report.packId);
        }
        // Dependencies first; a pack reached again is reported ready again without being
        // walked again: each level's "a" after the next level, its "b" after that level's
        // two packs are reported once more.
        QStringList expected{id(kLevels - 1, 'a'), id(kLevels - 1, 'b')};
        // With three levels this builds l2a, l2b, l1a, l2a, l2b, l1b, l0a. With 40 it comes to 2 +
        // 39 + 38 * 3 = 155 reports, where following each path separately would never finish.
        for (int level = kLevels - 2; level >= 0; --level) {
            expected.append(id(level, 'a'));
            if (level > 0)
                expected << id(level + 1, 'a') << id(level + 1, 'b') << id(level, 'b');
        }
        QCOMPARE(finished, expected);
        for (int level = 0; level < kLevels; ++level) {
            QCOMPARE(installer.downloads(id(level, 'a')), 1);
            // The walk starts at l0a and nothing depends on l0b, so that one pack is never
            // fetched.
            QCOMPARE(installer.downloads(id(level, 'b')), level == 0 ? 0 : 1);
        }

        // Nesting is bounded: a chain one pack longer than the limit is refused before
        // anything is asked of the server.
        Installer chain;
        // One pack more than the limit allows: c0 depends on c1, and so on down to the last, which
        // has no dependency. A separate Installer keeps its request count apart from the first
        // part's.
        const int length = AssetPackManager::kMaxDependencyDepth + 1;
        for (int i = length - 1; i >= 0; --i)
            chain.addPack(QStringLiteral("c%1").arg(i), 1, {{"index.html", "c"}},
                          i + 1 < length ? QStringList{QStringLiteral("c%1").arg(i + 1)} : QStringList());
        QVERIFY_THROWS_EXCEPTION(PackRefusedError, chain.ensure(QStringLiteral("c0")));
        QCOMPARE(chain.server.requests().size(), 1); // the manifest only
    }

    // Offline with a newer manifest stored: an installed pack whose tree is complete stays
    // usable; one that is not installed, or not complete, fails as before.
    void installedVersionServesOffline_data()
    {
        QTest::addColumn<QString>("packId");
        // Empty for none, "not installed" to skip the first install, "key" to remove the recorded
        // version; other values name a file to delete from the installed tree.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("usable");
        QTest::newRow("installed pack") << "songs"
                                        << "" << true;
        QTest::newRow("installed shared pack") << "shared_assets"
                                               << "" << true;
        QTest::newRow("never installed") << "songs"
                                         << "not installed" << false;
        QTest::newRow("entry file missing") << "songs"
                                            << "index.html" << false;
        QTest::newRow("shared pack without its background") << "shared_assets"
                                                            << "bg.gif" << false;
        QTest::newRow("version key missing") << "songs"
                                             << "key" << false;
    }

    // Goes through four stages: version 1 is installed, a run online stores the manifest of
    // version 2 but cannot get its archive, a run offline has to make do with what is there, and a
    // last run online installs version 2.
    void installedVersionServesOffline()
    {
        QFETCH(QString, packId);
        QFETCH(QString, damage);
        QFETCH(bool, usable);
        Installer installer;
        const Tree files = packId == "songs" ? kSongsV1 : kShared;
        installer.addPack(packId, 1, files);
        if (damage != "not installed")
            installer.ensure(packId);
        // Online once more: the newer manifest is fetched and stored, its archive not yet there.
        installer.addPack(packId, 2, files);
        // Replaces the route that addPack just set, so the next run learns of version 2 but cannot
        // install it.
        installer.server.route("GET", installer.archivePath(packId), HttpReply::withStatus(503));
        installer.restart();
        // With nothing installed there is no version to fall back on, so the refused download is
        // the result of the ensure. In the other rows version 1 is kept and the ensure succeeds.
        if (damage == "not installed")
            QVERIFY_THROWS_EXCEPTION(AssetPackException, installer.ensure(packId));
        else
            installer.ensure(packId);
        // The damage comes after the online run, because that run needs a complete version 1 to
        // fall back on.
        if (damage == "key")
            installer.store.values.remove(QStringLiteral("asset_pack_version_") + packId);
        else if (damage != "not installed" && !damage.isEmpty())
            QVERIFY(QFile::remove(installer.content() + u'/' + packId + u'/' + damage));

        // Held in an optional so that collecting can stop before the last stage; it is built in
        // place because a CategoryLog cannot be copied.
        std::optional<CategoryLog> packLog(std::in_place, "brimble.packs");
        const QStringList &log = packLog->lines;
        installer.restartAt(QUrl(QStringLiteral("http://127.0.0.1:1") + kManifestPath)); // offline
        if (usable) {
            QCOMPARE(installer.ensure(packId),
                     installer.content() + u'/' + packId + QStringLiteral("/index.html"));
            QCOMPARE(installer.reports.size(), 1);
            QCOMPARE(installer.reports[0].fraction, 1.0);
            QCOMPARE(installer.reports[0].message, text(packtext::kReady));
            // The first line is about the manifest, the second about the pack. The archive's bare
            // file name resolves against the manifest's address, so its download is refused at the
            // same port.
            QCOMPARE(log.size(), 2);
            QVERIFY2(log[1].startsWith(QStringLiteral("Asset pack update failed, installed version kept: ") +
                                       packId + QStringLiteral(" 1: connection refused at 127.0.0.1:1")),
                     qPrintable(log[1]));
            QCOMPARE(installer.tree(packId), files);
        } else {
            // The HttpError of the failed download reaches the caller as it is, while the log line
            // names the pack.
            QVERIFY_THROWS_EXCEPTION(HttpError, installer.ensure(packId));
            QCOMPARE(log.size(), 2);
            QCOMPARE(log[1],
                     QStringLiteral("The pack %1 could not be made ready: connection refused at 127.0.0.1:1")
                         .arg(packId));
        }
        // The stored manifest served, and the log says so.
        QVERIFY2(log[0].startsWith(QStringLiteral("The manifest could not be fetched (connection refused at "
                                                  "127.0.0.1:1); using the stored manifest from ")),
                 qPrintable(log[0]));
        // Ends the collecting before the server is used again. The reference to its lines is dead
        // from here on.
        packLog.reset();
        // A failed run offline writes no key: the key is absent where it was removed or never
        // written, and still 1 where only a file was deleted.
        QCOMPARE(installer.versionKey(packId),
                 damage == "key" || damage == "not installed" ? QVariant() : QVariant(qint64(1)));

        // Online again: the update is tried again and installs.
        installer.server.route("GET", installer.archivePath(packId),
                               HttpReply::ok(installer.archives[packId]));
        installer.restart();
        installer.ensure(packId);
        QCOMPARE(installer.versionKey(packId), QVariant(qint64(2)));
        QCOMPARE(installer.leftovers(), QStringList());
    }

    // Each row starts the walk at another pack of the same manifest. The message names the pack
    // where the walk stopped, not always the one asked for: "needsGhost" fails with "ghost", and A
    // -> B -> A with A, met a second time.
    void walkFailures_data()
    {
        QTest::addColumn<QString>("packId");
        QTest::addColumn<QString>("message");
        QTest::newRow("a pack that lists itself") << "self"
                                                  << "Circular asset dependency: self";
        QTest::newRow("A -> B -> A") << "A"
                                     << "Circular asset dependency: A";
        QTest::newRow("unknown dependency") << "needsGhost"
                                            << "Unknown asset pack: ghost";
        QTest::newRow("unknown pack") << "nope"
                                      << "Unknown asset pack: nope";
    }

    void walkFailures()
    {
        QFETCH(QString, packId);
        QFETCH(QString, message);
        Installer installer;
        installer.addPack(QStringLiteral("self"), 1, {{"index.html", "s"}}, {QStringLiteral("self")});
        installer.addPack(QStringLiteral("A"), 1, {{"index.html", "a"}}, {QStringLiteral("B")});
        installer.addPack(QStringLiteral("B"), 1, {{"index.html", "b"}}, {QStringLiteral("A")});
        installer.addPack(QStringLiteral("needsGhost"), 1, {{"index.html", "n"}}, {QStringLiteral("ghost")});
        try {
            installer.ensure(packId);
            QFAIL("ensurePack should fail");
        } catch (const AssetPackException &e) {
            QCOMPARE(e.message, message);
        }
        // The dependencies are checked before work begins, so a bad graph yields no progress and
        // no archive request.
        QVERIFY(installer.reports.isEmpty());
        QCOMPARE(installer.server.requests().size(), 1); // the manifest only
    }

    void progressFollowsTheBytes_data()
    {
        QTest::addColumn<HttpReply::Framing>("framing");
        // 1 publishes the archive's true size and 2 half of it, so that the body turns out longer
        // than the manifest says.
        QTest::addColumn<int>("manifestSizeDivisor"); // 0: size unknown (0)
        QTest::addColumn<bool>("knownTotal");
        QTest::newRow("announced length") << HttpReply::Framing::ContentLength << 0 << true;
        QTest::newRow("no length, size from the manifest") << HttpReply::Framing::Close << 1 << true;
        QTest::newRow("no length, size smaller than the body") << HttpReply::Framing::Close << 2 << true;
        QTest::newRow("no length, size unknown") << HttpReply::Framing::Close << 0 << false;
        QTest::newRow("chunked, size unknown") << HttpReply::Framing::Chunked << 0 << false;
    }

    // Serves one archive in delayed pieces and checks how the total is chosen: from the length the
    // response announces, else from the manifest, else shown as "?".
    void progressFollowsTheBytes()
    {
        QFETCH(HttpReply::Framing, framing);
        QFETCH(int, manifestSizeDivisor);
        QFETCH(bool, knownTotal);
        Installer installer;
        Tree files = kSongsV1;
        files.insert(QStringLiteral("noise.png"), test::RawZip().file("x", QByteArray(40000, 'n')).bytes());
        PackRecord &record = installer.addPack(QStringLiteral("songs"), 1, files);
        const QByteArray archive = installer.archives["songs"];
        // The record is edited after addPack has served it, so the manifest must be built again
        // below.
        record.size = manifestSizeDivisor ? archive.size() / manifestSizeDivisor : 0;
        installer.serveManifest();
        HttpReply reply = HttpReply::ok(archive);
        reply.framing = framing;
        // Splits the body into at most eight pieces: 1000 bytes would give seven of 126 and one of
        // 118. The delay keeps them from arriving as one block, which would leave a single
        // downloading report.
        reply.pieceSize = archive.size() / 8 + 1;
        reply.pieceDelay = 40ms;
        installer.server.route("GET", installer.archivePath(QStringLiteral("songs")), reply);

        installer.ensure(QStringLiteral("songs"));
        // The row with an announced length publishes size 0, so its total can only have come from
        // the response.
        const qint64 total = framing == HttpReply::Framing::ContentLength ? archive.size() : record.size;
        verifyDownloadReports(installer.reports, QStringLiteral("songs"),
                              knownTotal ? AssetPackManager::formatBytes(total) : QStringLiteral("?"));
        // Leaves out the three closing reports for verifying, preparing and ready.
        const QList<Report> downloading = installer.reports.mid(0, installer.reports.size() - 3);
        QVERIFY2(downloading.size() >= 3, "one report per block");
        // The received side shows the full archive even where the stated total is only half of it.
        QVERIFY(downloading.last().message.contains(AssetPackManager::formatBytes(archive.size()) + " / "));
        if (!knownTotal) {
            // Without a total no fraction can be worked out, so it stays at 0.0 while the byte
            // count in the message moves on.
            for (const Report &report : downloading)
                QCOMPARE(report.fraction, 0.0);
        } else {
            // Also holds in the row with half the size, where twice the stated total has arrived
            // and the fraction still stops at 0.95.
            QCOMPARE(downloading.last().fraction, 0.95);
            QVERIFY(downloading.first().fraction < 0.95);
        }
        QCOMPARE(installer.tree(QStringLiteral("songs")), test::readTree(installer.content() + "/songs"));
    }

    // Publishes the digest in capitals; the archive must still pass verification and be installed.
    void digestComparesWithoutCase()
    {
        Installer installer;
        PackRecord &record = installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        record.sha256 = record.sha256.toUpper();
        installer.serveManifest();
        installer.ensure(QStringLiteral("songs"));
        QCOMPARE(installer.tree(QStringLiteral("songs")), kSongsV1);
    }

    // Each failure of an update, with its outcome: what fails (an AssetPackException's
    // message, or the kind of failure), whether the installed version stays in use (else
    // the ensure fails), whether the part file stays to be continued, and whether the
    // archive was refused before it was asked for.
    void failuresLeaveThePreviousTree_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("keptInUse");
        QTest::addColumn<bool>("keepsPart");
        QTest::addColumn<bool>("refusedUnasked");
        const QString refused = text(packtext::kDownloadRefused);
        const QString cannotOpen = text(packtext::kCannotOpen);
        const QString digest = text(packtext::kDigestMismatch);
        // clang-format off
        QTest::newRow("404")                            << "404"           << refused    << true  << false << false;
        QTest::newRow("500")                            << "500"           << refused    << true  << false << false;
        QTest::newRow("digest mismatch")                << "digest"        << digest     << true  << false << false;
        QTest::newRow("no folder named after the pack") << "wrong folder"  << cannotOpen << true  << false << false;
        QTest::newRow("no entry file")                  << "no entry"      << cannotOpen << true  << false << false;
        // The one row where the ensure itself fails instead of falling back on version 1. The
        // files and version key of version 1 must be untouched all the same.
        QTest::newRow("entry outside the pack")         << "entry outside" << cannotOpen << false << false << false;
        QTest::newRow("entry is a folder")              << "entry folder"  << cannotOpen << true  << false << false;
        QTest::newRow("not an archive")                 << "not zip"       << "archive"  << true  << false << false;
        QTest::newRow("encrypted entry")                << "encrypted"     << "archive"  << true  << false << false;
        QTest::newRow("entry longer than declared")     << "overrun"       << "archive"  << true  << false << false;
        QTest::newRow("connection refused")             << "refused"       << "http"     << true  << false << false;
        // This and the two body timeouts break off after part of the archive has arrived, so there
        // is something to continue. A refused connection, a redirect loop or a missing response
        // brings no archive bytes and leaves nothing.
        QTest::newRow("connection dropped")             << "drop"          << "http"     << true  << true  << false;
        QTest::newRow("redirect loop")                  << "redirect loop" << "http"     << true  << false << false;
        QTest::newRow("no response in time")            << "slow headers"  << "timeout"  << true  << false << false;
        QTest::newRow("body stalls")                    << "stall"         << "timeout"  << true  << true  << false;
        // Bytes keep coming, so a limit on silence alone would not end this; the time limit has to
        // cover the transfer as a whole.
        QTest::newRow("body drips a byte at a time")    << "drip"          << "timeout"  << true  << true  << false;
        QTest::newRow("redirect to plain http off this machine")
                                                        << "redirect off"  << "redirect refused" << true << false << false;
        QTest::newRow("plain http off this machine")    << "unsafe url"    << "refused"  << true  << false << true;
        // clang-format on
    }

    // Installs version 1, publishes a version 2 that fails in the row's way, and starts a new run.
    // Whatever failed, the tree and the version key must still be those of version 1.
    void failuresLeaveThePreviousTree()
    {
        QFETCH(QString, situation);
        // A short limit makes the timeout rows end soon: it lies well under the 4 s header delay,
        // but it also applies to the first, good download.
        Installer installer(1s);
        installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        installer.ensure(QStringLiteral("songs"));

        const QByteArray good = test::packArchive(QStringLiteral("songs"), kSongsV2);
        QByteArray served = good;
        // These rows serve an archive whose content is bad. In "overrun" an entry declares 1000
        // bytes and unpacks to 100000.
        if (situation == "wrong folder")
            served = test::packArchive(QStringLiteral("other"), kSongsV2);
        else if (situation == "no entry")
            served = test::packArchive(QStringLiteral("songs"), {{"main.html", "x"}});
        else if (situation == "entry folder")
            served = test::packArchive(QStringLiteral("songs"), {{"index.html/inner.txt", "x"}});
        else if (situation == "not zip")
            served = "this is not a zip archive";
        else if (situation == "overrun")
            served = test::RawZip()
                         .file("songs/index.html", "i")
                         .entry(test::RawZip::deflated("songs/big.txt", QByteArray(100000, 'x'), 1000))
                         .bytes();
        else if (situation == "encrypted") {
            test::RawZip::Entry secret{"songs/secret.txt", "xx"};
            // Bit 0 of a ZIP entry's flags marks it as encrypted.
            secret.flags = 1;
            served = test::RawZip().file("songs/index.html", "i").entry(secret).bytes();
        }
        // The record takes its digest from the bad archive itself, so these rows get past
        // verification and fail when the archive is opened. Only the "digest" row changes the
        // digest.
        PackRecord &record = installer.addArchive(QStringLiteral("songs"), 2, served);
        HttpReply reply = HttpReply::ok(served);
        if (situation == "404" || situation == "500")
            reply = HttpReply::withStatus(situation.toInt(), "error page");
        else if (situation == "digest")
            record.sha256 = test::sha256Hex("something else");
        else if (situation == "entry outside")
            record.entry = QStringLiteral("songs/../other/index.html");
        else if (situation == "refused")
            record.url = QStringLiteral("http://127.0.0.1:1/songs.zip");
        else if (situation == "unsafe url")
            record.url = QStringLiteral("http://content.example.org/songs.zip");
        else if (situation == "slow headers")
            reply.headerDelay = 4s;
        else if (situation == "stall")
            reply.stallAfter = served.size() / 2;
        else if (situation == "drip") {
            // One byte every 300 ms means about three bytes within the limit of 1 s.
            reply.pieceSize = 1;
            reply.pieceDelay = 300ms;
        } else if (situation == "drop")
            reply.dropAfter = served.size() / 2;
        else if (situation == "redirect off")
            reply = HttpReply::redirect(QStringLiteral("http://content.example.org/songs.zip"));
        else if (situation == "redirect loop")
            reply = HttpReply::redirect(
                installer.server.url(installer.archivePath(QStringLiteral("songs"))).toString());
        // Replaces the plain route from addArchive. The manifest is served again for rows that
        // edited the record, and the new run is what fetches it.
        installer.server.route("GET", installer.archivePath(QStringLiteral("songs")), reply);
        installer.serveManifest();
        installer.restart();

        QFETCH(bool, keptInUse);
        QFETCH(bool, keepsPart);
        QFETCH(bool, refusedUnasked);
        std::exception_ptr failure;
        if (keptInUse) {
            // Asks for the update and expects version 1 to be kept; the error of the update is
            // what comes back.
            failure = installer.failedUpdate(QStringLiteral("songs"), 1);
            QCOMPARE(installer.reports.last().fraction, 1.0);
            QCOMPARE(installer.reports.last().message, text(packtext::kReady));
        } else {
            try {
                installer.ensure(QStringLiteral("songs"));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        QVERIFY(failure);
        QTEST(failureOf(failure), "failure");
        QCOMPARE(installer.tree(QStringLiteral("songs")), kSongsV1);
        QCOMPARE(installer.versionKey(QStringLiteral("songs")), QVariant(qint64(1)));
        // A transfer that broke off keeps what it received, to be continued next time.
        const QStringList part{QStringLiteral("songs-2.zip.part"), QStringLiteral("songs-2.zip.part.json")};
        QCOMPARE(installer.leftovers(), keepsPart ? part : QStringList());
        if (refusedUnasked)
            QCOMPARE(installer.server.requests().size(), 3); // two manifests and the first archive
    }

    // Refused before the disk fills: the pack's size before the download, the declared
    // expansion before unpacking, and expansions no honest pack has.
    void refusesWhatDoesNotFit_data()
    {
        QTest::addColumn<QString>("situation");
        // Requests for the new archive: 0 means that the manifest's size was enough to refuse it.
        QTest::addColumn<int>("downloads");
        QTest::newRow("manifest size beyond the free space") << "manifest size" << 0;
        QTest::newRow("announced length beyond the free space") << "announced length" << 1;
        QTest::newRow("expansion beyond the free space") << "expansion" << 1;
        QTest::newRow("expansion ratio of a ZIP bomb") << "bomb" << 1;
    }

    // Builds a version 2 that is too big in one particular way, sets the free space the manager
    // sees, and compares the message with its exact numbers. Version 1 must stay in place and the
    // work area must end empty.
    void refusesWhatDoesNotFit()
    {
        QFETCH(QString, situation);
        constexpr qint64 MiB = 1024 * 1024;
        // Space that has to stay free on top of what the pack itself takes, so it is added to each
        // amount needed below.
        constexpr qint64 reserve = AssetPackManager::kFreeSpaceReserve;
        Installer installer;
        installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        installer.ensure(QStringLiteral("songs"));

        Tree files{{"index.html", "songs two"}};
        // Repeated bytes compress well: the archive fits into the free space, and only the
        // unpacked tree does not.
        if (situation == "expansion")
            files.insert(QStringLiteral("big.txt"), QByteArray(2 * MiB, 'x'));
        if (situation == "bomb")
            files.insert(QStringLiteral("big.txt"), QByteArray(20 * MiB, '\0'));
        PackRecord &record = installer.addPack(QStringLiteral("songs"), 2, files);
        const qint64 archiveSize = installer.archives["songs"].size();
        qint64 expanded = 0;
        for (const QByteArray &content : files)
            expanded += content.size();
        // Below the 100 MiB that the first two situations claim, so they are refused whatever the
        // reserve is.
        qint64 free = 64 * MiB;
        qint64 needed = 0;
        if (situation == "manifest size") {
            record.size = 100 * MiB;
            needed = record.size + reserve;
        } else if (situation == "announced length") {
            // With the size unknown the manifest gives no ground to refuse, so the decision falls
            // to the length the response announces.
            record.size = 0;
            HttpReply reply = HttpReply::ok(installer.archives["songs"]);
            reply.announcedLength = 100 * MiB;
            // The connection stays open after the bytes there are: a server that closed it
            // early could make Qt send the request again before the head was read.
            reply.stallAfter = reply.body.size();
            installer.server.route("GET", installer.archivePath(QStringLiteral("songs")), reply);
            needed = 100 * MiB + reserve;
        } else if (situation == "expansion") {
            // Leaves 1 MiB beyond the reserve, while the tree expands to 2 MiB plus the 9 bytes of
            // index.html.
            free = reserve + MiB;
            needed = expanded + reserve;
        }
        installer.serveManifest();
        installer.restart();
        // Already 1 from installing version 1; the difference taken later counts the new attempt
        // alone.
        const int downloadsBefore = installer.downloads(QStringLiteral("songs"));
        // The bomb row keeps the real free space, so that the ratio of archive to contents is what
        // refuses it and not a lack of room.
        if (situation != "bomb")
            installer.manager->installOptions().freeSpace = [free](const QString &) { return free; };

        // The bomb message shows archive size and expanded size; the others show the space needed
        // and then the space free.
        const QString expected =
            situation == "bomb"
                ? text(packtext::kCannotOpen) + QStringLiteral("\n(%1 → %2)")
                                                    .arg(AssetPackManager::formatBytes(archiveSize),
                                                         AssetPackManager::formatBytes(expanded))
                : text(packtext::kNoSpace)
                      .arg(AssetPackManager::formatBytes(needed), AssetPackManager::formatBytes(free));
        const std::exception_ptr failure = installer.failedUpdate(QStringLiteral("songs"), 1);
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const AssetPackException &e) {
            QCOMPARE(e.message, expected);
        }
        QTEST(installer.downloads(QStringLiteral("songs")) - downloadsBefore, "downloads");
        QCOMPARE(installer.tree(QStringLiteral("songs")), kSongsV1);
        QCOMPARE(installer.versionKey(QStringLiteral("songs")), QVariant(qint64(1)));
        QCOMPARE(installer.leftovers(), QStringList());
    }

    // The disk fills while the archive is written: the failure says so in the system's words.
    void diskFullWhileReceiving()
    {
        Installer installer;
        installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        installer.ensure(QStringLiteral("songs"));
        // The loop writes each byte, so the buffer need not be initialised, and the content is the
        // same on each run.
        QByteArray noise(256 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 7919) >> 3);
        const QByteArray archive =
            test::RawZip().file("songs/index.html", "songs two").file("songs/noise.bin", noise).bytes();
        installer.addArchive(QStringLiteral("songs"), 2, archive);
        HttpReply reply = HttpReply::ok(archive);
        // At most four pieces with pauses between them, so there is still data to write once the
        // part file has been redirected.
        reply.pieceSize = archive.size() / 4 + 1;
        reply.pieceDelay = 50ms;
        installer.server.route("GET", installer.archivePath(QStringLiteral("songs")), reply);
        installer.restart();
        // The work file is named after pack and version, here "songs" and 2.
        const QString partPath = installer.content() + QStringLiteral("/.downloads/songs-2.zip.part");
        // Tells whether the redirection worked. Without the check at the end, a setup that did
        // nothing could not be told from other causes.
        bool redirected = false;
        installer.manager->installOptions().observer = [&](const QString &, Step step) {
            if (step == Step::Receiving)
                redirected = test::redirectToFullDevice(partPath);
        };
        const std::exception_ptr failure = installer.failedUpdate(QStringLiteral("songs"), 1);
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const PackFileError &e) {
            // The message carries the system's text for ENOSPC at its end and names the file that
            // could not be written.
            const QString message = QString::fromLocal8Bit(e.what());
            QVERIFY2(message.endsWith(QString::fromLocal8Bit(std::strerror(ENOSPC))), e.what());
            QVERIFY(message.contains(partPath));
        }
        QVERIFY(redirected);
        QCOMPARE(installer.tree(QStringLiteral("songs")), kSongsV1);
        // Unlike a dropped connection, a full disk leaves no part file to continue from.
        QCOMPARE(installer.leftovers(), QStringList());
    }

    // The version key is written after the new tree is in place. If that write fails the old key
    // remains, so the next run sees version 1 recorded and installs version 2 again.
    void storeFailureAfterTheSwapIsRetriedNextTime()
    {
        Installer installer;
        installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        installer.ensure(QStringLiteral("songs"));
        installer.addPack(QStringLiteral("songs"), 2, kSongsV2);
        installer.restart();
        // Lets the earlier steps use a working store and makes it fail from the moment the trees
        // have been swapped.
        installer.manager->installOptions().observer = [&](const QString &, Step step) {
            if (step == Step::Swapped)
                installer.store.failWrites = true;
        };
        const std::exception_ptr failure = installer.failedUpdate(QStringLiteral("songs"), 1);
        QVERIFY(failure);
        QVERIFY_THROWS_EXCEPTION(PreferencesError, std::rethrow_exception(failure));
        // The new tree is in place but not recorded, so it is not current.
        QCOMPARE(installer.tree(QStringLiteral("songs")), kSongsV2OnDisk);
        QCOMPARE(installer.versionKey(QStringLiteral("songs")), QVariant(qint64(1)));
        QCOMPARE(installer.leftovers(), QStringList());
        installer.store.failWrites = false;
        installer.restart();
        installer.ensure(QStringLiteral("songs"));
        // Version 1, version 2 whose key could not be written, and version 2 once more.
        QCOMPARE(installer.downloads(QStringLiteral("songs")), 3);
        QCOMPARE(installer.versionKey(QStringLiteral("songs")), QVariant(qint64(2)));
    }

    void failedSwapPutsThePreviousTreeBack_data()
    {
        QTest::addColumn<bool>("atomicExchange");
        QTest::newRow("renamed in turn") << false;
        QTest::newRow("exchanged") << true;
    }

    // Makes the move of the new tree fail in both ways of swapping and expects version 1 back in
    // place, unrecorded work removed and the key unchanged.
    void failedSwapPutsThePreviousTreeBack()
    {
        QFETCH(bool, atomicExchange);
        Installer installer;
        installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        installer.ensure(QStringLiteral("songs"));
        installer.addPack(QStringLiteral("songs"), 2, kSongsV2);
        installer.restart();
        installer.manager->installOptions().atomicExchange = atomicExchange;
        // Takes the new tree away just before it is moved in, so that the move fails.
        const QString newTree = installer.content() + QStringLiteral("/.downloads/songs-2-staging/songs");
        bool movedAside = false;
        installer.manager->installOptions().observer = [&](const QString &, Step step) {
            if (step == Step::OldTreeMoved)
                movedAside = true;
            // The moment depends on the way of swapping. An exchange has no step in between, so
            // the tree must vanish right after unpacking; with renames it vanishes once the old
            // tree is aside, so that the old tree has to be moved back.
            if (step == (atomicExchange ? Step::Unpacked : Step::OldTreeMoved))
                QDir(newTree).removeRecursively();
        };
        const std::exception_ptr failure = installer.failedUpdate(QStringLiteral("songs"), 1);
        QVERIFY(failure);
        QVERIFY_THROWS_EXCEPTION(PackFileError, std::rethrow_exception(failure));
        // Confirms that the option took effect: only the renaming way moves the old tree aside.
        QCOMPARE(movedAside, !atomicExchange);
        QCOMPARE(installer.tree(QStringLiteral("songs")), kSongsV1);
        QCOMPARE(installer.versionKey(QStringLiteral("songs")), QVariant(qint64(1)));
        QCOMPARE(installer.leftovers(), QStringList());
    }

    void newVersionReplacesTheWholeTree_data()
    {
        QTest::addColumn<bool>("atomicExchange");
        QTest::newRow("renamed in turn") << false;
        QTest::newRow("exchanged") << true;
    }

    // Updates from version 1 to 2 in both ways and records the order of steps. The observer must
    // be set after the restart, since the new manager starts without it.
    void newVersionReplacesTheWholeTree()
    {
        QFETCH(bool, atomicExchange);
        Installer installer;
        installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        installer.ensure(QStringLiteral("songs"));
        installer.addPack(QStringLiteral("songs"), 2, kSongsV2);
        installer.restart();
        installer.manager->installOptions().atomicExchange = atomicExchange;
        QList<Step> steps;
        installer.manager->installOptions().observer = [&](const QString &, Step step) {
            steps.append(step);
        };
        installer.ensure(QStringLiteral("songs"));
        QCOMPARE(installer.tree(QStringLiteral("songs")), kSongsV2OnDisk); // old.txt is gone
        QCOMPARE(installer.versionKey(QStringLiteral("songs")), QVariant(qint64(2)));
        QCOMPARE(installer.leftovers(), QStringList());
        // Recorded comes last, after the swap, so a key never names a tree that is not yet in
        // place. An exchange gives seven steps and renaming eight.
        QList<Step> expected{Step::Receiving, Step::Downloaded, Step::Verified, Step::Extracted,
                             Step::Unpacked};
        if (!atomicExchange)
            expected.append(Step::OldTreeMoved);
        expected << Step::Swapped << Step::Recorded;
        QCOMPARE(steps, expected);
    }

    void sharedPackCountsOnlyWithItsBackground_data()
    {
        QTest::addColumn<bool>("withBackground");
        QTest::addColumn<int>("downloads");
        QTest::newRow("with bg.gif") << true << 1;
        QTest::newRow("without bg.gif") << false << 3;
    }

    // Without bg.gif the pack installs but does not count as current, so each of the three runs
    // fetches it again. With it, the first download is enough.
    void sharedPackCountsOnlyWithItsBackground()
    {
        QFETCH(bool, withBackground);
        Installer installer;
        installer.addPack(QStringLiteral("shared_assets"), 1,
                          withBackground ? kShared : Tree{{"index.html", "shared"}});
        for (int run = 0; run < 3; ++run) {
            installer.restart();
            installer.ensure(QStringLiteral("shared_assets"));
        }
        QTEST(installer.downloads(QStringLiteral("shared_assets")), "downloads");
    }

    // A pack is current only with both its version key and its entry file. Each is removed in
    // turn, and each time the next run downloads the archive once more.
    void missingVersionKeyMeansDownloadAgain()
    {
        Installer installer;
        installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        installer.ensure(QStringLiteral("songs"));
        installer.store.values.remove(QStringLiteral("asset_pack_version_songs"));
        installer.restart();
        installer.ensure(QStringLiteral("songs"));
        QCOMPARE(installer.downloads(QStringLiteral("songs")), 2);
        // A missing entry file too.
        QFile::remove(installer.content() + QStringLiteral("/songs/index.html"));
        installer.restart();
        installer.ensure(QStringLiteral("songs"));
        QCOMPARE(installer.downloads(QStringLiteral("songs")), 3);
    }

    // The archive holds a second folder and a loose file beside the pack's own folder; neither may
    // reach the content folder. The link keeps its target text as written, although what it points
    // to was not installed.
    void onlyThePacksFolderIsInstalled()
    {
        Installer installer;
        installer.addArchive(QStringLiteral("songs"), 1,
                             test::RawZip()
                                 .file("songs/index.html", "i")
                                 .file("other/x.txt", "x")
                                 .file("top.txt", "t")
                                 .link("songs/up", "../other")
                                 .bytes());
        installer.ensure(QStringLiteral("songs"));
        // Besides the pack there are just the manager's work folder and its lock file.
        QCOMPARE(test::listNames(installer.content()), (QStringList{".downloads", ".lock", "songs"}));
        QCOMPARE(installer.tree(QStringLiteral("songs")), (Tree{{"index.html", "i"}, {"up", "-> ../other"}}));
        QCOMPARE(installer.leftovers(), QStringList());
    }

    // Whatever earlier attempts left in the work area goes: at the first ensure of a run
    // (even when every pack is current) and at every install, for any pack and version.
    // The previous tree of a swap cut short between its renames goes back in place.
    void leftoversOfEarlierAttemptsGo()
    {
        Installer installer;
        installer.addPack(QStringLiteral("shared_assets"), 1, kShared);
        installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        // In the manifest but not installed at first, so that a later ensure in the same run has a
        // real install to do.
        installer.addPack(QStringLiteral("stories"), 1, {{"index.html", "once upon a time"}});
        installer.ensure(QStringLiteral("songs"));
        installer.ensure(QStringLiteral("shared_assets"));
        const QString downloads = installer.content() + QStringLiteral("/.downloads/");
        // Leaves a stale download, a staging folder, files of another version and pack, and an old
        // tree that a swap had put aside.
        const auto leave = [&] {
            test::writeFile(downloads + "songs-2.zip.part", "stale");
            test::writeFile(downloads + "songs-2-staging/songs/junk.txt", "junk");
            test::writeFile(downloads + "songs-1.zip.part", "another version");
            test::writeFile(downloads + "other-9-staging/x", "another pack");
            test::writeFile(downloads + "shared_assets-old/index.html", "an interrupted swap");
        };
        leave();
        installer.restart();
        installer.ensure(QStringLiteral("songs")); // current: nothing downloaded
        // The count is still 1, so the cleaning was not a side effect of a download.
        QCOMPARE(installer.downloads(QStringLiteral("songs")), 1);
        QCOMPARE(installer.leftovers(), QStringList());

        // Left while this run goes on (by another program): the next install removes them.
        leave();
        // With shared_assets gone, "shared_assets-old" is the only copy of that pack, as after a
        // swap cut short between its two renames. The first time the pack was in place, so the old
        // tree was simply removed.
        QVERIFY(QDir(installer.content() + "/shared_assets").removeRecursively());
        installer.ensure(QStringLiteral("stories"));
        QCOMPARE(installer.tree(QStringLiteral("stories")), (Tree{{"index.html", "once upon a time"}}));
        QCOMPARE(installer.leftovers(), QStringList());
        // The shared pack's previous tree came back from "shared_assets-old".
        QCOMPARE(installer.tree(QStringLiteral("shared_assets")),
                 (Tree{{"index.html", "an interrupted swap"}}));
    }

    void archiveAddresses_data()
    {
        QTest::addColumn<QString>("url");        // as the manifest writes it ("BASE" for the server)
        QTest::addColumn<QString>("servedPath"); // where the server has the archive
        // Differs from the "songs.zip" that addPack serves, so a hit on this path shows that the
        // record's address was used.
        QTest::newRow("bare file name") << "songs-1.zip" << kUploadFolder + "songs-1.zip";
        // One step up from the upload folder and then into "packs".
        QTest::newRow("relative path") << "../packs/songs.zip"
                                       << "/resource/brimbleeduction/assets/packs/songs.zip";
        QTest::newRow("root-relative path") << "/files/songs.zip"
                                            << "/files/songs.zip";
        QTest::newRow("absolute address") << "BASE/elsewhere/songs.zip"
                                          << "/elsewhere/songs.zip";
        QTest::newRow("redirected") << "moved.zip"
                                    << "/final/songs.zip";
    }

    // Writes the row's address into the record, serves the archive where that address should lead,
    // and checks that exactly one request arrived there.
    void archiveAddresses()
    {
        QFETCH(QString, url);
        QFETCH(QString, servedPath);
        Installer installer;
        PackRecord &record = installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        // Only the absolute address contains "BASE"; the other rows pass through unchanged.
        record.url = QString(url).replace(QStringLiteral("BASE"), installer.server.baseAddress());
        installer.serveManifest();
        installer.server.route("GET", servedPath, HttpReply::ok(installer.archives["songs"]));
        // Present in each row but used by the last one alone, which must follow it to the final
        // path.
        installer.server.route("GET", kUploadFolder + "moved.zip",
                               HttpReply::redirect(installer.server.baseAddress() + "/final/songs.zip", 301));
        installer.ensure(QStringLiteral("songs"));
        QCOMPARE(installer.server.count("GET", servedPath), 1);
        QCOMPARE(installer.tree(QStringLiteral("songs")), kSongsV1);
    }

    // The records are added directly, with the address and digest of a good archive, so that the
    // id is the reason left to refuse them. "../evil" would lead out of the content folder, and
    // ".downloads" is the manager's own work folder.
    void packIdsThatCannotNameAFolderAreRefused()
    {
        Installer installer;
        installer.addPack(QStringLiteral("songs"), 1, kSongsV1);
        installer.records.append({QStringLiteral("../evil"),
                                  1,
                                  QStringLiteral("songs.zip"),
                                  installer.records[0].sha256,
                                  0,
                                  QStringLiteral("../evil/index.html"),
                                  {}});
        installer.records.append({QStringLiteral(".downloads"),
                                  1,
                                  QStringLiteral("songs.zip"),
                                  installer.records[0].sha256,
                                  0,
                                  QStringLiteral(".downloads/index.html"),
                                  {}});
        installer.serveManifest();
        QVERIFY_THROWS_EXCEPTION(PackRefusedError, installer.ensure(QStringLiteral("../evil")));
        QVERIFY_THROWS_EXCEPTION(PackRefusedError, installer.ensure(QStringLiteral(".downloads")));
        QCOMPARE(test::listNames(installer.dir.path()), QStringList()); // nothing was created
        QCOMPARE(installer.downloads(QStringLiteral("songs")), 0);
    }

    // A kilobyte is 1024 bytes, shown with one decimal. The unit is chosen before rounding, so
    // 1048575 bytes stay in KB and read "1024.0 KB". There is no unit above MB: 5 GB is 5 * 1024 =
    // 5120.0 MB. Zero and below read "?", the text also shown for an unknown total.
    void formatBytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown") << qint64(0) << "?";
        QTest::newRow("negative") << qint64(-5) << "?";
        QTest::newRow("one byte") << qint64(1) << "0.0 KB";
        QTest::newRow("512") << qint64(512) << "0.5 KB";
        QTest::newRow("1023") << qint64(1023) << "1.0 KB";
        QTest::newRow("just under a megabyte") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("a megabyte") << qint64(1048576) << "1.0 MB";
        QTest::newRow("3,565,158") << qint64(3565158) << "3.4 MB";
        QTest::newRow("5 GB") << qint64(5) * 1024 * 1024 * 1024 << "5120.0 MB";
    }

    void formatBytes()
    {
        QFETCH(qint64, bytes);
        QTEST(AssetPackManager::formatBytes(bytes), "text");
    }
};

// Runs the tests with a core application, which gives networking its event loop and needs no
// display. The moc file is included after the class because a Q_OBJECT class in a .cpp file needs
// its generated code in the same unit.
QTEST_GUILESS_MAIN(TestPackInstaller)
#include "tst_pack_installer.moc"
