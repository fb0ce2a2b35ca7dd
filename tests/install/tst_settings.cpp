/*
 * Checks where a setting's value comes from and what happens when its source is unusable. A test
 * makes a SettingsPlace, writes settings files into its user, site and vendor folders, and then
 * asks the lookup functions for the merged result. Settings files are cached, so whatever changes
 * them on disk, or moves the folders, has to be followed by reloadSettingsFiles(). The files are
 * read at the next lookup after that, which is why expected warnings are announced between writing
 * and asking.
 */
#include "base/AppConfig.h"
#include "base/AppSettings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace brimble;

namespace {

// A user folder and two machine folders in a temporary place, and the environment
// pointed at them for as long as it lives.
class SettingsPlace {
public:
    // The old values are saved before anything is changed. qgetenv() gives a null array for a
    // variable that is not set, and restore() depends on that to tell unset from empty.
    SettingsPlace()
        : _oldHome(qgetenv("XDG_CONFIG_HOME")), _oldDirs(qgetenv("XDG_CONFIG_DIRS")),
          _oldServer(qgetenv("BRIMBLE_CONTENT_SERVER")), _oldPlain(qgetenv("BRIMBLE_ALLOW_PLAIN_HTTP"))
    {
        qputenv("XDG_CONFIG_HOME", folder(QStringLiteral("user")).toUtf8());
        // The folders are separated by a colon and searched in this order, so site comes before
        // vendor.
        qputenv("XDG_CONFIG_DIRS",
                (folder(QStringLiteral("site")) + u':' + folder(QStringLiteral("vendor"))).toUtf8());
        // Values from the environment the tests were started in would win over the files, so both
        // variables are cleared.
        qunsetenv("BRIMBLE_CONTENT_SERVER");
        qunsetenv("BRIMBLE_ALLOW_PLAIN_HTTP");
        reloadSettingsFiles();
    }
    // Working from the destructor matters because a failed QVERIFY or QCOMPARE returns from the
    // test at once. The reload comes last, so that nothing read from the temporary folders
    // outlives them.
    ~SettingsPlace()
    {
        restore("XDG_CONFIG_HOME", _oldHome);
        restore("XDG_CONFIG_DIRS", _oldDirs);
        restore("BRIMBLE_CONTENT_SERVER", _oldServer);
        restore("BRIMBLE_ALLOW_PLAIN_HTTP", _oldPlain);
        reloadSettingsFiles();
    }

    // Builds the path only. A folder that was never written to does not exist, which is how tests
    // get a place without a settings file.
    QString folder(const QString &name) const { return _dir.path() + u'/' + name; }

    // Writes FOLDER/brimble-education/settings.conf; the files are read again.
    QString write(const QString &name, const QByteArray &content) const
    {
        const QString path = folder(name) + QStringLiteral("/brimble-education/settings.conf");
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // Opening for writing empties an existing file, so a second write to the same folder
        // replaces the first. The QtTest macros return without a value and cannot be used in a
        // function that returns a string, hence qFatal, which ends the whole run.
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        // Closing flushes the buffered bytes to disk before the files can be read again.
        file.close();
        reloadSettingsFiles();
        return path;
    }

private:
    static void restore(const char *name, const QByteArray &value)
    {
        // A variable that was set but empty is put back as empty, not removed.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    // Removes the folders and the files in them when the place is destroyed, after the
    // destructor's body has run.
    QTemporaryDir _dir;
    QByteArray _oldHome, _oldDirs, _oldServer, _oldPlain;
};

} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    // Environment > user file > the machine's folders in order > build default, for
    // every combination of who sets the address.
    void precedence_data()
    {
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("site");
        QTest::addColumn<QString>("vendor");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("source"); // "environment", a folder name, or "default"
        const QString e = QStringLiteral("https://env.example.org");
        const QString u = QStringLiteral("https://user.example.org");
        const QString s = QStringLiteral("https://school.example.org");
        const QString v = QStringLiteral("https://vendor.example.org");
        // A null string means that the source is absent. The blank row uses two spaces instead,
        // which do get put into the environment and must still count as unset.
        const QString none;
        QTest::newRow("nothing: build default") << none << none << none << none << QString() << "default";
        QTest::newRow("machine file") << none << none << s << none << s << "site";
        QTest::newRow("first machine folder wins") << none << none << s << v << s << "site";
        QTest::newRow("later machine folder") << none << none << none << v << v << "vendor";
        QTest::newRow("user over machine") << none << u << s << v << u << "user";
        QTest::newRow("environment over all") << e << u << s << v << e << "environment";
        QTest::newRow("environment alone") << e << none << none << none << e << "environment";
        QTest::newRow("blank environment is unset") << "  " << none << s << none << s << "site";
    }

    void precedence()
    {
        QFETCH(QString, environment);
        QFETCH(QString, user);
        QFETCH(QString, site);
        QFETCH(QString, vendor);
        QFETCH(QString, expected);
        QFETCH(QString, source);
        SettingsPlace place;
        // Filled with the path of the file expected to win, for comparison with the source that
        // the lookup reports.
        QString sourcePath;
        const auto write = [&](const QString &folder, const QString &value) {
            // No file is written for an absent value, so these rows also cover folders that are
            // missing altogether.
            if (value.isEmpty())
                return;
            // Other lines around the one that matters, as an administrator's file has.
            const QString path = place.write(
                folder,
                "# set by the school\n\nfullscreen = true\ncontent_server = " + value.toUtf8() + "/\n");
            if (folder == source)
                sourcePath = path;
        };
        write(QStringLiteral("user"), user);
        write(QStringLiteral("site"), site);
        write(QStringLiteral("vendor"), vendor);
        // Tests for null rather than empty, so that a blank value would still reach the
        // environment.
        if (!environment.isNull())
            qputenv("BRIMBLE_CONTENT_SERVER", environment.toUtf8());

        const QString defaultBase = QStringLiteral(BRIMBLE_CONTENT_SERVER_DEFAULT);
        QCOMPARE(contentServerBase(), expected.isEmpty() ? defaultBase : expected);
        // A build default is not reported as a found setting: the lookup is empty although
        // contentServerBase() still returns an address.
        const std::optional<SettingValue> found = lookupSetting(kContentServerSetting);
        if (source == u"default") {
            QVERIFY(!found);
        } else {
            QVERIFY(found);
            // For the environment the source is a text naming the variable; for a file it is the
            // file's full path.
            if (source == u"environment")
                QCOMPARE(found->source, QStringLiteral("environment BRIMBLE_CONTENT_SERVER"));
            else
                QCOMPARE(found->source, sourcePath);
        }
    }

    // Each setting falls through on its own: the user's file sets only what it names.
    void settingsMergeKeyByKey()
    {
        SettingsPlace place;
        place.write(QStringLiteral("site"),
                    "content_server = http://192.168.1.10:8787\nallow_plain_http = yes\n"
                    "fullscreen = on\n");
        // Neither the commented line nor the key with an empty value counts as setting the
        // address, so it comes from the site file, while "off" here beats "on" there.
        place.write(QStringLiteral("user"), "fullscreen = off\n# content_server = https://mine.example.org\n"
                                            "content_server =\n");
        QCOMPARE(contentServerBase(), QStringLiteral("http://192.168.1.10:8787"));
        // The fallback passed in is the opposite of the expected result, here and in the next
        // check, so a match can only come from a file.
        QCOMPARE(settingFlag(kFullscreenSetting, true), false);
        QCOMPARE(settingFlag(kAllowPlainHttpSetting, false), true);
        // The vendor folder has no file, which leaves two in the list.
        QCOMPARE(settingsFiles().size(), 2);
    }

    // A broken line, an unknown key or a bad flag costs that line only; a file too big
    // or not text is left out whole, and the next file still counts.
    void badInputIsReportedAndSkipped()
    {
        SettingsPlace place;
        place.write(QStringLiteral("vendor"), "content_server = https://vendor.example.org\n");
        place.write(QStringLiteral("site"), "just words\n= no key\ncolour = blue\nfullscreen = maybe\n"
                                            "content_server = https://school.example.org\n");
        // ignoreMessage() also acts as a check: the test fails if the announced warning never
        // comes. It has to be called before the lookup that reads the file.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(":1: not a \"key = value\" line")));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(":2: not a \"key = value\" line")));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(":3: unknown setting \"colour\"")));
        // The address stands on the last line, so getting it shows that reading went on past the
        // bad lines.
        QCOMPARE(contentServerBase(), QStringLiteral("https://school.example.org"));
        // A bad flag value is reported when it is asked for as a flag, since reading the file
        // knows it only as text. The caller's fallback is then used.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("fullscreen = \"maybe\".*not true or false")));
        QCOMPARE(settingFlag(kFullscreenSetting, false), false);

        // One byte over the limit. The content would be a single long comment if it were read, so
        // its size is the sole reason for the warning.
        place.write(QStringLiteral("site"), QByteArray(kMaxSettingsFileBytes + 1, '#'));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is ignored: larger than")));
        QCOMPARE(contentServerBase(), QStringLiteral("https://vendor.example.org"));

        // The byte 0xFF never occurs in UTF-8. It spoils the whole file, so the address falls
        // through to the vendor's.
        place.write(QStringLiteral("site"), "content_server = https://school\xff.example.org\n");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is ignored: not UTF-8")));
        QCOMPARE(contentServerBase(), QStringLiteral("https://vendor.example.org"));
    }

    // Something other than a file at a settings file's place is warned about and skipped
    // at once (a FIFO would otherwise wait for a writer for good); the next file counts.
    void whatIsNotAFileIsReportedAndSkipped_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("warning");
        QTest::newRow("FIFO") << QStringLiteral("fifo") << QStringLiteral("is ignored: .*named pipe");
        QTest::newRow("folder") << QStringLiteral("folder") << QStringLiteral("is ignored: .*a folder");
        QTest::newRow("link loop") << QStringLiteral("loop")
                                   << QStringLiteral("is ignored: .*symbolic links");
    }

    void whatIsNotAFileIsReportedAndSkipped()
    {
        QFETCH(QString, kind);
        QFETCH(QString, warning);
        SettingsPlace place;
        place.write(QStringLiteral("vendor"), "content_server = https://vendor.example.org\n");
        const QString path =
            place.folder(QStringLiteral("site")) + QStringLiteral("/brimble-education/settings.conf");
        // Only the parent folder is made here, because each kind below puts something other than a
        // regular file at the path itself. That rules out write(), so the reload is called by hand
        // too.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const QByteArray name = QFile::encodeName(path);
        // The last case is a link that points to itself, so following it never reaches a file and
        // the system gives up with an error.
        if (kind == QStringLiteral("fifo"))
            QCOMPARE(::mkfifo(name.constData(), 0644), 0);
        else if (kind == QStringLiteral("folder"))
            QVERIFY(QDir().mkpath(path));
        else
            QCOMPARE(::symlink(name.constData(), name.constData()), 0);
        reloadSettingsFiles();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        QCOMPARE(contentServerBase(), QStringLiteral("https://vendor.example.org"));
        // A skipped path stays in the list of settings files, although nothing was read from it.
        QVERIFY(settingsFiles().contains(path));
    }

    // Plain http beyond this machine only where a setting allows it, and then only from
    // the content server's own host.
    void plainHttpForASchoolServer_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("allowPlainHttp");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        const QString school = QStringLiteral("http://192.168.1.10:8787");
        // The rows vary one thing at a time. https and loopback pass without the flag; plain http
        // needs both the flag and the server's host. The port does not matter, but a host that
        // differs in its last digit is refused, and so is ftp on the right host.
        QTest::newRow("https anywhere") << school << false << "https://cdn.example.org/a.zip" << true;
        QTest::newRow("loopback") << school << false << "http://127.0.0.1:9/x" << true;
        QTest::newRow("school host, not allowed") << school << false << "http://192.168.1.10:8787/x" << false;
        QTest::newRow("school host, allowed") << school << true << "http://192.168.1.10:8787/x" << true;
        QTest::newRow("school host, other port") << school << true << "http://192.168.1.10/x" << true;
        QTest::newRow("another host, allowed flag")
            << school << true << "http://192.168.1.11:8787/x" << false;
        // Host names are compared without regard to case, as the setting has capitals and the
        // address has none.
        QTest::newRow("named school server")
            << "http://Brimble.School.lan" << true << "http://brimble.school.lan/x.zip" << true;
        QTest::newRow("other scheme") << school << true << "ftp://192.168.1.10/x" << false;
    }

    void plainHttpForASchoolServer()
    {
        QFETCH(QString, server);
        QFETCH(bool, allowPlainHttp);
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        SettingsPlace place;
        // The function under test takes just the address, so the server and the flag have to reach
        // it through a settings file.
        place.write(QStringLiteral("site"), "content_server = " + server.toUtf8() + "\nallow_plain_http = " +
                                                (allowPlainHttp ? "true" : "false") + "\n");
        QCOMPARE(isAllowedServerAddress(QUrl(url)), allowed);
    }
};

// No windows are needed here, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
