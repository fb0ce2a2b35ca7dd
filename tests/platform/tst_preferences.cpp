/*
 * Checks a store that keeps texts and integers in one JSON file, both through its own calls and
 * through what lies on disk: bytes, modes, the lock file and copies kept aside. Each test that
 * uses a store first declares its own test::IsolatedHome, so the home outlives the store and the
 * tests share no files. test::run turns a store call into its result, or lets its PreferencesError
 * out to the test. The helpers look at the files directly, so a wrong answer from the store cannot
 * hide a wrong file.
 */
#include "TestSupport.h"
#include "preferences/FilePreferencesStore.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <chrono>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace brimble;
using namespace std::chrono_literals;

namespace {

// The warnings of brimble.preferences while it lives.
class PreferencesLog {
public:
    PreferencesLog()
    {
        // A Qt message handler is a plain function with no user pointer, so the collector is
        // reached through this static. It is set before the handler is installed, and only one
        // PreferencesLog may live at a time: a second would take over the lines.
        _lines = &_collected;
        _previous = qInstallMessageHandler(&PreferencesLog::collect);
    }
    ~PreferencesLog()
    {
        // The old handler goes back first, so collect is no longer installed when the pointer is
        // cleared.
        qInstallMessageHandler(_previous);
        _lines = nullptr;
    }
    const QStringList &lines() const { return _collected; }

private:
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // Messages that do not match are dropped, not passed on to the previous handler. qstrcmp
        // accepts a null category.
        if (_lines && type == QtWarningMsg && qstrcmp(context.category, "brimble.preferences") == 0)
            _lines->append(message);
    }
    static inline QStringList *_lines = nullptr;
    QtMessageHandler _previous = nullptr;
    QStringList _collected;
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    // The folder may not exist yet in a fresh home, and QFile does not create it.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Bytes of a program where the preferences should be, NUL bytes included.
constexpr char kGarbage[] = "\x7f"
                            "ELF\x02\x01\x01\0\0\xff\xfe junk";

QByteArray readAll(const QString &path)
{
    // A missing file and an empty one both give empty bytes, so a caller that expects empty bytes
    // must show in another way that the file exists.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // The mask drops the file type: a regular file's 0100600 becomes 0600. The 0 returned on
    // failure matches none of the modes the tests expect.
    return info.st_mode & 07777;
}

// The damaged files kept beside the preferences.
QStringList keptFiles(const QString &path)
{
    const QFileInfo info(path);
    // Gives bare names without their folder, which callers must put back. Hidden entries are
    // listed too, in case the name begins with a dot.
    return QDir(info.path())
        .entryList({info.fileName() + QStringLiteral(".damaged-*")}, QDir::Files | QDir::Hidden);
}

} // namespace

class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    void storesTextsAndIntegersAcrossInstances()
    {
        test::IsolatedHome home;
        {
            // This store is gone before the next one is made, so the values read below must come
            // from the file and not from memory.
            FilePreferencesStore store;
            test::run(store.setString(QStringLiteral("asset_pack_manifest_cache_v1"),
                                      QStringLiteral("{\"packs\":{}}")));
            // This is 2^53 + 1, which a double cannot hold: a store that passed integers through
            // double would give back 9007199254740992.
            test::run(store.setInt(QStringLiteral("asset_pack_version_songs"), 9007199254740993LL));
        }
        FilePreferencesStore store;
        QCOMPARE(test::run(store.getString(QStringLiteral("asset_pack_manifest_cache_v1"))),
                 std::optional<QString>(QStringLiteral("{\"packs\":{}}")));
        QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_version_songs"))),
                 std::optional<qint64>(9007199254740993LL));
        // A value of the other kind, or a missing key, is absent.
        QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_manifest_cache_v1"))), std::nullopt);
        QCOMPARE(test::run(store.getString(QStringLiteral("missing"))), std::nullopt);
        test::run(store.remove(QStringLiteral("asset_pack_version_songs")));
        QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_version_songs"))), std::nullopt);
    }

    void aFailedWriteIsReported()
    {
        test::IsolatedHome home;
        // A file where the preferences folder should be: nothing can be stored.
        QDir().mkpath(home.path() + QStringLiteral("/config"));
        // A regular file under the folder's name makes creating the folder fail even for root,
        // whom permission bits would not stop.
        QFile blocker(home.path() + QStringLiteral("/config/brimble-education"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        FilePreferencesStore store;
        QVERIFY_THROWS_EXCEPTION(PreferencesError, test::run(store.setInt(QStringLiteral("a"), 2)));
        // The value that could not be written must not be readable from memory either.
        QCOMPARE(test::run(store.getInt(QStringLiteral("a"))), std::nullopt);
    }

    // Several values in one write: all of them, or (when the write cannot be made) none;
    // the failure names the local cause.
    void valuesThatBelongTogetherAreOneWrite()
    {
        test::IsolatedHome home;
        // A short lock limit, so that the write against the held lock below fails soon.
        FilePreferencesStore store(FilePreferencesStore::defaultPath(), 50ms);
        test::run(store.setValues(
            {{QStringLiteral("text"), QStringLiteral("one")}, {QStringLiteral("number"), qint64(1)}}));
        test::run(store.setValues({{QStringLiteral("text"), QStringLiteral("two")},
                                   {QStringLiteral("number"), qint64(2)},
                                   {QStringLiteral("other"), QStringLiteral("kept")}}));
        QCOMPARE(test::run(store.getString(QStringLiteral("text"))),
                 std::optional<QString>(QStringLiteral("two")));
        QCOMPARE(test::run(store.getInt(QStringLiteral("number"))), std::optional<qint64>(2));

        // Another program holds the lock past the time limit.
        const QString lockPath = store.filePath() + QStringLiteral(".lock");
        // Without O_CREAT this opens only a lock file that the writes above have left behind.
        const int held = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(held >= 0);
        // A flock lock belongs to the open file description, so one taken through this separate
        // open can stand for another program's although it is the same process.
        QCOMPARE(::flock(held, LOCK_EX), 0);
        const QByteArray before = readAll(store.filePath());
        try {
            test::run(store.setValues(
                {{QStringLiteral("text"), QStringLiteral("three")}, {QStringLiteral("number"), qint64(3)}}));
            QFAIL("the write should have failed");
        } catch (const PreferencesError &e) {
            const QString message = QString::fromUtf8(e.what());
            // Only the start is compared; what follows the lock's path is free. Passing both paths
            // to one arg call keeps a percent sign in the first from being taken as a placeholder.
            QVERIFY2(
                message.startsWith(QStringLiteral("the preferences file %1 could not be written: another "
                                                  "program (the app or brimble-packs) has held its lock %2")
                                       .arg(store.filePath(), lockPath)),
                qPrintable(message));
        }
        ::close(held);
        // Equal bytes show that neither "three" nor 3 reached the file.
        QCOMPARE(readAll(store.filePath()), before);
    }

    // It holds the push token: readable by its owner only, new or written again.
    void theFileIsTheOwnersAlone()
    {
        test::IsolatedHome home;
        FilePreferencesStore store;
        test::run(store.setString(QStringLiteral("fcm_token"), QStringLiteral("secret")));
        QCOMPARE(modeOf(store.filePath()), mode_t(0600));
        QCOMPARE(modeOf(store.filePath() + QStringLiteral(".lock")), mode_t(0600));
        // A file an older version made readable by everyone.
        QCOMPARE(::chmod(QFile::encodeName(store.filePath()).constData(), 0644), 0);
        // Writes a different key, so the token read back below also shows that a rewrite keeps the
        // other values.
        test::run(store.setInt(QStringLiteral("asset_pack_version_songs"), 2));
        QCOMPARE(modeOf(store.filePath()), mode_t(0600));
        QCOMPARE(test::run(store.getString(QStringLiteral("fcm_token"))),
                 std::optional<QString>(QStringLiteral("secret")));
    }

    // A damaged file is said so, kept aside where no later write replaces it, and read as
    // empty; found by a read or by a write alike.
    void aDamagedFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("foundByWrite");
        // A file as the app writes it.
        const QByteArray whole =
            QJsonDocument(QJsonObject{{QStringLiteral("asset_pack_manifest_cache_v1"),
                                       QStringLiteral("{\"serial\": 43, \"packs\": {}}")},
                                      {QStringLiteral("asset_pack_version_songs"), 2},
                                      {QStringLiteral("fcm_token"), QStringLiteral("secret")}})
                .toJson(QJsonDocument::Indented);
        // The causes are only beginnings: after "it is not JSON: " comes more text that the rows
        // leave open. The garbage is given with its length, since a plain C string would end at
        // its first NUL, and the 1 taken off is the closing NUL.
        const QList<std::tuple<const char *, QByteArray, QString>> damage = {
            {"cut in half", whole.left(whole.size() / 2), QStringLiteral("it is not JSON: ")},
            {"garbage", QByteArray(kGarbage, sizeof kGarbage - 1), QStringLiteral("it is not JSON: ")},
            {"a JSON array", QByteArray("[\"asset_pack_version_songs\", 2]"),
             QStringLiteral("it holds a JSON array, not an object")},
            {"an empty file", QByteArray(), QStringLiteral("it is empty")},
        };
        // Four kinds of damage, each found both ways, make eight rows.
        for (const auto &[name, bytes, cause] : damage) {
            QTest::addRow("%s, found by a read", name) << bytes << cause << false;
            QTest::addRow("%s, found by a write", name) << bytes << cause << true;
        }
    }
    void aDamagedFileIsKeptAside()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, cause);
        QFETCH(bool, foundByWrite);
        test::IsolatedHome home;
        FilePreferencesStore store;
        writeFile(store.filePath(), bytes);
        // Starts from a mode open to everyone, so the 0600 checked on the kept file must be the
        // store's doing.
        QCOMPARE(::chmod(QFile::encodeName(store.filePath()).constData(), 0644), 0);
        PreferencesLog log;
        if (foundByWrite)
            test::run(store.setInt(QStringLiteral("asset_pack_version_songs"), 3));
        else
            QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_version_songs"))), std::nullopt);

        const QStringList kept = keptFiles(store.filePath());
        QCOMPARE(kept.size(), 1);
        const QString keptPath = QFileInfo(store.filePath()).path() + u'/' + kept.first();
        QCOMPARE(readAll(keptPath), bytes);
        QCOMPARE(modeOf(keptPath), mode_t(0600)); // it may hold the token
        QCOMPARE(log.lines().size(), 1);
        // The bracket stays open here because a cause may go on; the closing one is checked with
        // the end of the line.
        const QString expected =
            QStringLiteral("The preferences file %1 is damaged (%2").arg(store.filePath(), cause);
        QVERIFY2(log.lines().first().startsWith(expected) &&
                     log.lines().first().endsWith(
                         QStringLiteral("); it is kept as %1, and the preferences start again empty")
                             .arg(keptPath)),
                 qPrintable(log.lines().first()));

        // From then on the preferences are a new, sound file; the kept one stays as it was,
        // and nothing more is said.
        test::run(store.setString(QStringLiteral("fcm_token"), QStringLiteral("new")));
        QCOMPARE(test::run(store.getString(QStringLiteral("fcm_token"))),
                 std::optional<QString>(QStringLiteral("new")));
        // The write that found the damage must itself have been stored: 3 in those rows, nothing
        // in the rows where a read found it.
        QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_version_songs"))),
                 foundByWrite ? std::optional<qint64>(3) : std::nullopt);
        QCOMPARE(keptFiles(store.filePath()), kept);
        QCOMPARE(readAll(keptPath), bytes);
        QCOMPARE(log.lines().size(), 1);

        // Damaged again within the same second: kept under a name of its own.
        writeFile(store.filePath(), "{");
        // The result does not matter; the read is there to make the store meet the unclosed
        // object.
        test::run(store.getString(QStringLiteral("fcm_token")));
        QCOMPARE(keptFiles(store.filePath()).size(), 2);
        QCOMPARE(readAll(keptPath), bytes);
    }

    // A pipe in the file's place: reads neither hang nor find values, and a write fails
    // with the cause rather than replace what it could not read.
    void aFileThatCannotBeReadIsNotReplaced()
    {
        test::IsolatedHome home;
        FilePreferencesStore store;
        QVERIFY(QDir().mkpath(QFileInfo(store.filePath()).path()));
        // Opening a pipe to read normally blocks until a writer appears, so a store that simply
        // opened its path would hang here.
        QCOMPARE(::mkfifo(QFile::encodeName(store.filePath()).constData(), 0600), 0);
        PreferencesLog log;
        QCOMPARE(test::run(store.getString(QStringLiteral("fcm_token"))), std::nullopt);
        QCOMPARE(test::run(store.getInt(QStringLiteral("asset_pack_version_songs"))), std::nullopt);
        QCOMPARE(log.lines().size(), 1); // said once, not at every read
        QVERIFY2(log.lines().first().contains(QStringLiteral("cannot be read (it is a named pipe)")),
                 qPrintable(log.lines().first()));
        try {
            test::run(store.setInt(QStringLiteral("a"), 1));
            QFAIL("the write should have failed");
        } catch (const PreferencesError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(
                         QStringLiteral("could not be written: it cannot be read")),
                     e.what());
        }
        // isFile is false for a pipe, so existing without being a file means that no new
        // preferences file took its place.
        QVERIFY(QFileInfo(store.filePath()).exists() && !QFileInfo(store.filePath()).isFile());
        // Keeping aside is for damaged contents; what cannot be read stays where it is.
        QVERIFY(keptFiles(store.filePath()).isEmpty());
    }
};

// The tests need a core application but no GUI, so they run without a display.
QTEST_GUILESS_MAIN(TestPreferences)
#include "tst_preferences.moc"
