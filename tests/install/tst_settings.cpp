/*
 * Checks where a setting's value comes from and how bad settings files are treated, asking both
 * the in-process lookup functions and the brimble-packs program. SettingsPlace points the
 * environment at temporary folders, writes settings files there and has them read again, and
 * listSettings() runs the program, which inherits that environment and so sees the same files.
 * SettingsWarnings catches the reader's own warnings, while the program's arrive through its
 * standard error. The environment and the files have to be in place before a lookup. The table
 * kSettings is the reference against which the listing and the documents are compared.
 */
#include "base/AppConfig.h"
#include "base/AppSettings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace brimble;

namespace {

// A user folder and two machine folders in a temporary place, and the environment
// pointed at them (with no setting's variable set) for as long as it lives.
class SettingsPlace {
public:
    // The old values are saved before anything is changed, and the reload comes last, so that the
    // next lookup works from the temporary folders and not from what was read earlier.
    SettingsPlace()
    {
        // qgetenv gives a null array for a variable that is not set and an empty, non-null one for
        // a variable set to nothing. The destructor needs that difference.
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            _saved.append({name, qgetenv(name)});
        // Variables of the settings win over files, so one left over from the developer's shell
        // would hide what the tests write.
        for (const Setting &setting : kSettings) {
            _saved.append({setting.environment, qgetenv(setting.environment)});
            qunsetenv(setting.environment);
        }
        // The folders are only named here. write() creates them when needed, so a folder that a
        // test does not write to has no settings file.
        qputenv("XDG_CONFIG_HOME", folder(QStringLiteral("user")).toUtf8());
        // The order matters: the list is searched from left to right, which makes "site" win over
        // "vendor".
        qputenv("XDG_CONFIG_DIRS",
                (folder(QStringLiteral("site")) + u':' + folder(QStringLiteral("vendor"))).toUtf8());
        reloadSettingsFiles();
    }
    // Runs while _dir still exists, since members are destroyed after this body, but by the reload
    // the environment already points away from it.
    ~SettingsPlace()
    {
        for (const auto &[name, value] : std::as_const(_saved)) {
            // isNull and not isEmpty: a variable that was set to an empty text has to come back as
            // set and empty, not vanish.
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
        // Without this, a later test could still be given values read from the folder that is
        // about to be deleted.
        reloadSettingsFiles();
    }

    // Gives the path only; nothing is created or checked.
    QString folder(const QString &name) const { return _dir.path() + u'/' + name; }

    // Writes FOLDER/brimble-education/settings.conf; the files are read again.
    QString write(const QString &name, const QByteArray &content) const
    {
        // A second call for the same folder replaces the file, because opening with WriteOnly
        // truncates it. The returned path is what lookups report as the source of a value taken
        // from this file.
        const QString path = folder(name) + QStringLiteral("/brimble-education/settings.conf");
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // qFatal ends the test program at once: with a file missing or half written, the
        // comparisons that follow would say nothing about the reader.
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        // Closing flushes QFile's buffer, so it has to happen before the files are read again.
        file.close();
        reloadSettingsFiles();
        return path;
    }

private:
    // Removes the folder and the files in it when the object goes away.
    QTemporaryDir _dir;
    // Variable names with their former values. The names are kept as pointers, not copies, so they
    // must outlive the object, as string literals do.
    QList<std::pair<const char *, QByteArray>> _saved;
};

// The warnings of brimble.settings while it lives; other messages go on as before.
class SettingsWarnings {
public:
    // Only one of these may live at a time, since the list and the previous handler are static: a
    // second one would store collect() as its own previous handler, and collect() would then call
    // itself without end. The list is set before the handler is installed, so the first message
    // already finds it.
    SettingsWarnings()
    {
        s_lines = &_lines;
        s_previous = qInstallMessageHandler(collect);
    }
    ~SettingsWarnings()
    {
        // The handler goes back before the list is cleared, so collect() is not left installed
        // without a list.
        qInstallMessageHandler(s_previous);
        s_lines = nullptr;
    }
    const QStringList &lines() const { return _lines; }

private:
    // Static because qInstallMessageHandler takes a plain function pointer, which cannot carry an
    // object.
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // A collected warning is not passed on, so it neither shows in the test's output nor
        // counts for QTest::ignoreMessage. Level and category both have to match.
        if (s_lines && type == QtWarningMsg && qstrcmp(context.category, "brimble.settings") == 0)
            s_lines->append(message);
        else
            s_previous(type, context, message);
    }
    // Points at the living object's _lines; null while there is none.
    static inline QStringList *s_lines = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
    QStringList _lines;
};

// Returns a reference into the table, not a copy. An unknown key means the test data is wrong, and
// qFatal does not return, so no value is needed after it.
const Setting &settingNamed(const QString &key)
{
    for (const Setting &setting : kSettings) {
        if (key == QLatin1String(setting.key))
            return setting;
    }
    qFatal("no setting %s", qPrintable(key));
}

// What `brimble-packs settings` prints in the current environment.
struct Listing {
    // Stays -1 until the program has finished, so a default Listing cannot pass for a successful
    // run.
    int exitCode = -1;
    QStringList keys;                            // in the order printed
    // A map sorts its keys and keeps one row per key, so order and duplicates can be judged only
    // from the list of keys above.
    QMap<QString, QPair<QString, QString>> rows; // key: value, source
    QString err;
};

// Waits for the program to end. The child inherits this process's environment as it is at the
// start, including what SettingsPlace and qputenv have set, so each call shows the state at that
// moment.
Listing listSettings()
{
    QProcess packs;
    packs.start(QStringLiteral(BRIMBLE_PACKS_PROGRAM), {QStringLiteral("settings")});
    // False after 60 seconds, and also when the program could not be started at all.
    if (!packs.waitForFinished(60000))
        qFatal("brimble-packs settings did not finish");
    Listing listing;
    listing.exitCode = packs.exitCode();
    listing.err = QString::fromUtf8(packs.readAllStandardError());
    for (const QString &line :
         QString::fromUtf8(packs.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
        // Empty fields are kept here: a setting without a value, such as publisher_keys by
        // default, still gives three fields, the middle one empty. Only blank lines were skipped
        // above.
        const QStringList fields = line.split(u'\t');
        if (fields.size() != 3)
            qFatal("not a settings row: %s", qPrintable(line));
        listing.keys.append(fields[0]);
        listing.rows.insert(fields[0], {fields[1], fields[2]});
    }
    return listing;
}

// Reads from the source tree, so the documents are compared as they stand there and not as
// installed.
QString sourceFile(const char *relativePath)
{
    // The directory macro is joined to "/" by the compiler, so it has to be a string literal.
    QFile file(QStringLiteral(BRIMBLE_SOURCE_DIR "/") + QLatin1String(relativePath));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file.fileName()));
    return QString::fromUtf8(file.readAll());
}

// Collects the first capture group of each match, so a pattern needs one group around the name
// wanted. As a set, the result loses order and repetitions: a name mentioned twice counts once.
QSet<QString> matches(const QString &text, const QString &pattern)
{
    QSet<QString> found;
    // Lets ^ and $ match at each line and not just at the ends of the whole text; the patterns for
    // the documents depend on it.
    const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
    for (const QRegularExpressionMatch &match : expression.globalMatch(text))
        found.insert(match.captured(1));
    return found;
}

// Taken from the table itself, so a setting added there makes the document test fail until the
// documents name it.
QSet<QString> settingKeys()
{
    QSet<QString> keys;
    for (const Setting &setting : kSettings)
        keys.insert(QLatin1String(setting.key));
    return keys;
}

QSet<QString> settingVariables()
{
    QSet<QString> names;
    for (const Setting &setting : kSettings)
        names.insert(QLatin1String(setting.environment));
    return names;
}

} // namespace

// QTest runs each private slot as a test, once per row where a slot of the same name with _data
// supplies rows. Tests that look settings up make their own SettingsPlace, so no row sees the
// files or variables of another.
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
        // A null string, which stands for "not set here". The last row uses two blanks instead,
        // which is set but has no content.
        const QString none;
        // An empty expected value means the address built into the program, which precedence()
        // fills in.
        QTest::newRow("nothing: build default") << none << none << none << none << QString() << "default";
        QTest::newRow("machine file") << none << none << s << none << s << "site";
        QTest::newRow("first machine folder wins") << none << none << s << v << s << "site";
        QTest::newRow("later machine folder") << none << none << none << v << v << "vendor";
        QTest::newRow("user over machine") << none << u << s << v << u << "user";
        QTest::newRow("environment over all") << e << u << s << v << e << "environment";
        QTest::newRow("environment alone") << e << none << none << none << e << "environment";
        // The variable really is set, to two blanks, and the lookup still has to go on to the
        // site's file.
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
        QString sourcePath;
        const auto write = [&](const QString &folder, const QString &value) {
            if (value.isEmpty())
                return;
            // Other lines around the one that matters, as an administrator's file has.
            const QString path = place.write(
                folder,
                "# set by the school\n\nfullscreen = true\ncontent_server = " + value.toUtf8() + "/\n");
            // Remembers the path of the file that should win. It stays empty for "environment" and
            // "default", where it is not compared.
            if (folder == source)
                sourcePath = path;
        };
        write(QStringLiteral("user"), user);
        write(QStringLiteral("site"), site);
        write(QStringLiteral("vendor"), vendor);
        // Tests for null so that the blank value is put in the environment too. No reload follows:
        // variables are looked at when a setting is asked for, not when the files are read.
        if (!environment.isNull())
            qputenv("BRIMBLE_CONTENT_SERVER", environment.toUtf8());

        const QString defaultBase = QStringLiteral(BRIMBLE_CONTENT_SERVER_DEFAULT);
        QCOMPARE(contentServerBase(), expected.isEmpty() ? defaultBase : expected);
        // The build default is not a found value: the lookup returns nothing, and
        // contentServerBase() supplies the default itself.
        const std::optional<SettingValue> found = lookupSetting(kContentServerSetting);
        if (source == u"default") {
            QVERIFY(!found);
        } else {
            QVERIFY(found);
            // The source is a text: the word "environment" and the variable's name, or the full
            // path of the file.
            if (source == u"environment")
                QCOMPARE(found->source, QStringLiteral("environment BRIMBLE_CONTENT_SERVER"));
            else
                QCOMPARE(found->source, sourcePath);
        }
    }

    // Each setting falls through on its own: the user's file sets only what it names.
    void settingsMergeKeyByKey()
    {
        // The user's file wins for fullscreen, but neither its commented-out address nor its empty
        // "content_server =" counts as a value, so the address still comes from the site's file.
        SettingsPlace place;
        place.write(QStringLiteral("site"),
                    "content_server = http://192.168.1.10:8787\nallow_plain_http = yes\n"
                    "fullscreen = on\n");
        place.write(QStringLiteral("user"), "fullscreen = off\n# content_server = https://mine.example.org\n"
                                            "content_server =\n");
        QCOMPARE(contentServerBase(), QStringLiteral("http://192.168.1.10:8787"));
        // The fallback handed over is the opposite of the expected result, here and in the next
        // check, so a flag that was not found would fail the test.
        QCOMPARE(settingFlag(kFullscreenSetting, true), false);
        QCOMPARE(settingFlag(kAllowPlainHttpSetting, false), true);
        // The user's and the site's file. Nothing was written for "vendor", so it is not in the
        // list.
        QCOMPARE(settingsFiles().size(), 2);
    }

    // A broken line, an unknown key or a bad flag costs that line only; a file too big
    // or not text is left out whole, and the next file still counts.
    void badInputIsReportedAndSkipped()
    {
        // The vendor's file is valid throughout and serves as the one to fall back on when the
        // site's file is dropped whole.
        SettingsPlace place;
        place.write(QStringLiteral("vendor"), "content_server = https://vendor.example.org\n");
        place.write(QStringLiteral("site"), "just words\n= no key\ncolour = blue\nfullscreen = maybe\n"
                                            "content_server = https://school.example.org\n");
        // A message has to be announced before the call that logs it, and the test fails if it
        // does not come. These three belong to the lookup after them, which reads the file.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(":1: not a \"key = value\" line")));
        // This line has an equals sign but nothing before it, which is reported like a line
        // without one.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(":2: not a \"key = value\" line")));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(":3: unknown setting \"colour\"")));
        QCOMPARE(contentServerBase(), QStringLiteral("https://school.example.org"));
        // "fullscreen = maybe" is a well-formed line with a known key, so the reader accepts it.
        // The complaint comes only when the value is asked for as a flag, and the fallback is then
        // used.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("fullscreen = \"maybe\".*not true or false")));
        QCOMPARE(settingFlag(kFullscreenSetting, false), false);

        // One byte over the limit, and nothing but a comment, so size is the only thing that can
        // be wrong with it.
        place.write(QStringLiteral("site"), QByteArray(kMaxSettingsFileBytes + 1, '#'));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is ignored: larger than")));
        QCOMPARE(contentServerBase(), QStringLiteral("https://vendor.example.org"));

        // The byte 0xff occurs nowhere in valid UTF-8. The line would otherwise set an address, so
        // getting the vendor's shows that the whole file was left out.
        place.write(QStringLiteral("site"), "content_server = https://school\xff.example.org\n");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is ignored: not UTF-8")));
        QCOMPARE(contentServerBase(), QStringLiteral("https://vendor.example.org"));
    }

    // Something other than a file at a settings file's place is warned about and skipped
    // at once (a FIFO would otherwise wait for a writer for good); the next file counts.
    void whatIsNotAFileIsReportedAndSkipped_data()
    {
        // The kind chooses what is made at the file's place; the warning is a pattern that has to
        // match the message.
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
        // Built by hand because write() would put an ordinary file there. Only the parent folder
        // is created next.
        const QString path =
            place.folder(QStringLiteral("site")) + QStringLiteral("/brimble-education/settings.conf");
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        // The POSIX calls below take the name as bytes in the file system's encoding, not as a
        // QString.
        const QByteArray name = QFile::encodeName(path);
        // For "folder", settings.conf itself becomes a directory; otherwise it becomes a link to
        // itself, which cannot be resolved and makes opening it fail.
        if (kind == QStringLiteral("fifo"))
            QCOMPARE(::mkfifo(name.constData(), 0644), 0);
        else if (kind == QStringLiteral("folder"))
            QVERIFY(QDir().mkpath(path));
        else
            QCOMPARE(::symlink(name.constData(), name.constData()), 0);
        // write() was not used for this entry, so the reload has to be asked for here.
        reloadSettingsFiles();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        QCOMPARE(contentServerBase(), QStringLiteral("https://vendor.example.org"));
        // The skipped path is still listed among the settings files, although nothing was taken
        // from it.
        QVERIFY(settingsFiles().contains(path));
    }

    // Every setting the documentation names is taken from a file, and the environment
    // wins over the file; `brimble-packs settings` lists each with its value and source.
    void everySettingComesFromFileOrEnvironment_data()
    {
        // The columns in pairs: what is written in a place, and how the program lists it. They
        // differ where the program normalises a value, as with "yes" listed as "true" or an
        // address that loses its final slash.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("listedByDefault");
        QTest::addColumn<QString>("inFile");
        QTest::addColumn<QString>("listedFromFile");
        QTest::addColumn<QString>("inEnvironment");
        QTest::addColumn<QString>("listedFromEnvironment");
        // Two different keys, so that a value from the environment can be told from one from the
        // file.
        const QString key1 = QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
        const QString key2 = QStringLiteral("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
        QTest::newRow("content_server")
            << "content_server" << BRIMBLE_CONTENT_SERVER_DEFAULT << "https://school.example.org/"
            << "https://school.example.org"
            << "file:///media/usb/brimble"
            << "file:///media/usb/brimble";
        // For the flags, the file holds the opposite of the default and the environment the
        // opposite of the file, so each step has to change the listed value. The rows also vary
        // the spelling: yes, 1, TRUE and on against off, no, 0 and false.
        QTest::newRow("allow_plain_http") << "allow_plain_http"
                                          << "false"
                                          << "yes"
                                          << "true"
                                          << "off"
                                          << "false";
        QTest::newRow("discover_servers") << "discover_servers"
                                          << "true"
                                          << "false"
                                          << "false"
                                          << "on"
                                          << "true";
        QTest::newRow("trust_local_servers") << "trust_local_servers"
                                             << "false"
                                             << "1"
                                             << "true"
                                             << "no"
                                             << "false";
        QTest::newRow("fullscreen") << "fullscreen"
                                    << "false"
                                    << "TRUE"
                                    << "true"
                                    << "0"
                                    << "false";
        QTest::newRow("publisher_keys") << "publisher_keys"
                                        << "" << key1 << key1 << key2 << key2;
        // The environment names two keys here, separated by a comma, and they are listed as
        // written.
        QTest::newRow("notice_keys") << "notice_keys"
                                     << "" << key2 << key2 << key1 + u',' + key2 << key1 + u',' + key2;
        QTest::newRow("media_cache_size") << "media_cache_size"
                                          << "2048"
                                          << "512"
                                          << "512"
                                          << "64"
                                          << "64";
    }

    // Goes through the three stages in turn: nothing set, then the site's file, then the variable
    // on top of the file. The lookup and the program are both asked at the second and third stage.
    void everySettingComesFromFileOrEnvironment()
    {
        QFETCH(QString, key);
        QFETCH(QString, listedByDefault);
        QFETCH(QString, inFile);
        QFETCH(QString, listedFromFile);
        QFETCH(QString, inEnvironment);
        QFETCH(QString, listedFromEnvironment);
        const Setting &setting = settingNamed(key);
        const QString variable = QLatin1String(setting.environment);
        SettingsPlace place;
        // Declared after the place and so destroyed before it: the former message handler is back
        // when the place restores the environment.
        SettingsWarnings warnings;

        Listing listing = listSettings();
        QCOMPARE(listing.rows.value(key), qMakePair(listedByDefault, QStringLiteral("default")));

        const QString path =
            place.write(QStringLiteral("site"),
                        "# the school's machines\n\n" + key.toUtf8() + " = " + inFile.toUtf8() + "\n");
        std::optional<SettingValue> found = lookupSetting(setting);
        QVERIFY(found);
        // The lookup returns the text as written, "yes" for instance, while the program's listing
        // below shows the value as understood, "true".
        QCOMPARE(found->value, inFile);
        QCOMPARE(found->source, path);
        listing = listSettings();
        QCOMPARE(listing.exitCode, 0);
        QCOMPARE(listing.rows.value(key), qMakePair(listedFromFile, path));
        // The child's warnings cannot reach SettingsWarnings in this process, so its standard
        // error is checked separately.
        QCOMPARE(listing.err, QString()); // no "unknown setting"

        // The file stays in place, so this shows the variable overriding it, not merely standing
        // alone.
        qputenv(setting.environment, inEnvironment.toUtf8());
        found = lookupSetting(setting);
        QVERIFY(found);
        QCOMPARE(found->value, inEnvironment);
        QCOMPARE(found->source, QStringLiteral("environment ") + variable);
        listing = listSettings();
        QCOMPARE(listing.rows.value(key),
                 qMakePair(listedFromEnvironment, QStringLiteral("environment ") + variable));
        QCOMPARE(warnings.lines(), QStringList());
    }

    // The listing has a row for each setting the files accept, in their order.
    void theListingHasEverySetting()
    {
        SettingsPlace place;
        const Listing listing = listSettings();
        QCOMPARE(listing.exitCode, 0);
        QStringList keys;
        for (const Setting &setting : kSettings)
            keys.append(QLatin1String(setting.key));
        // Compared as lists, so a missing, repeated or misplaced row fails.
        QCOMPARE(listing.keys, keys);
    }

    // The README's table, the help text (and so the manual page) and the installed
    // example file name every setting with its variable, and no other; the example
    // file, uncommented, is read without a warning.
    void theDocumentsNameEverySetting_data()
    {
        // Each pattern captures one name: the key in the first, the variable in the second.
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("keyPattern");
        QTest::addColumn<QString>("variablePattern");
        // Both patterns describe the same table row, with the group around a different column.
        QTest::newRow("README") << "README.md"
                                << "^\\| `(\\w+)` \\| `BRIMBLE_\\w+` \\|"
                                << "^\\| `\\w+` \\| `(BRIMBLE_\\w+)` \\|";
        QTest::newRow("help text") << "tools/brimble-packs/help.txt"
                                   << "^  (\\w+) \\(BRIMBLE_\\w+\\)$"
                                   << "^  \\w+ \\((BRIMBLE_\\w+)\\)$";
        // A setting in the example file is commented out with no blank after the hash sign, as in
        // "#fullscreen = ", which keeps ordinary comment sentences from matching. The variables
        // may stand anywhere in the text.
        QTest::newRow("example file") << "dist/settings.conf"
                                      << "^#(\\w+) = "
                                      << "(BRIMBLE_[A-Z_]+)";
    }

    void theDocumentsNameEverySetting()
    {
        QFETCH(QString, document);
        QFETCH(QString, keyPattern);
        QFETCH(QString, variablePattern);
        const QString text = sourceFile(qPrintable(document));
        // Equality of sets works both ways: a setting the document leaves out fails, and so does a
        // name the table does not have.
        QCOMPARE(matches(text, keyPattern), settingKeys());
        QCOMPARE(matches(text, variablePattern), settingVariables());
        if (document != u"dist/settings.conf")
            return;
        SettingsPlace place;
        SettingsWarnings warnings;
        QString uncommented = text;
        // Turns "#key = value" into "key = value" and leaves other comment lines as they are.
        uncommented.replace(
            QRegularExpression(QStringLiteral("^#(\\w+ = )"), QRegularExpression::MultilineOption),
            QStringLiteral("\\1"));
        const QString path = place.write(QStringLiteral("site"), uncommented.toUtf8());
        // Each setting has to be found with this file as its source, so the example must give each
        // one a value that is not empty.
        for (const Setting &setting : kSettings) {
            const std::optional<SettingValue> found = lookupSetting(setting);
            QVERIFY2(found && found->source == path, setting.key);
        }
        QCOMPARE(warnings.lines(), QStringList());
    }

    // A file of junk names its first bad lines and counts the rest in one line, in the
    // app's reader as in the program; what follows the junk still counts, and an
    // unknown key is shown short and without control characters.
    void junkGivesBoundedWarnings_data()
    {
        // badLines is the number of lines that deserve a warning, not the number of lines in the
        // junk.
        QTest::addColumn<QByteArray>("junk");
        QTest::addColumn<int>("badLines");
        const auto repeated = [](const QByteArray &line, int count) {
            QByteArray bytes;
            for (int i = 0; i < count; ++i)
                bytes += line;
            return bytes;
        };
        // Leaves room for the setting after it within the size limit.
        const int filling = int((kMaxSettingsFileBytes - 64) / 5);
        // "junk" with its line end is 5 bytes, which is the divisor above. The address line added
        // after it is 44 bytes and fits in the 64 kept free.
        QTest::newRow("64 KiB of junk lines") << repeated("junk\n", filling) << filling;
        QTest::newRow("unknown keys") << repeated("colour = blue\n", 25) << 25;
        QTest::newRow("lines without a key") << repeated("= 1\n", 30) << 30;
        // Each of the 12 rounds has two bad lines, the words and the unknown key "size"; the
        // comment and the blank line do not count. That gives 24.
        QTest::newRow("both, mixed with comments")
            << repeated("just words\n# a comment\n\nsize = 3\n", 12) << 24;
        // The two sides of the boundary: with exactly this many bad lines there is no closing
        // count, with one more there is a count of 1.
        QTest::newRow("as many as are named")
            << repeated("junk\n", kMaxReportedSettingsLines) << kMaxReportedSettingsLines;
        QTest::newRow("one more than are named")
            << repeated("junk\n", kMaxReportedSettingsLines + 1) << kMaxReportedSettingsLines + 1;
        // The key starts with terminal sequences that would set the window title and clear the
        // screen if printed raw, and goes on for 5,000 letters. It is one line, so one warning.
        QTest::newRow("a long key with escapes")
            << "\x1b]0;title\x07\x1b[2J" + QByteArray(5000, 'k') + " = 1\n"
            << 1;
    }

    void junkGivesBoundedWarnings()
    {
        QFETCH(QByteArray, junk);
        QFETCH(int, badLines);
        SettingsPlace place;
        const QByteArray content = junk + "content_server = https://school.example.org\n";
        // Over the limit, the file would be ignored whole, and the test would be looking at
        // another warning.
        QVERIFY(content.size() <= kMaxSettingsFileBytes);
        const QString path = place.write(QStringLiteral("site"), content);
        const int named = std::min(badLines, kMaxReportedSettingsLines);
        // The program's lines start with the category, the reader's messages do not.
        const auto check = [&](const QStringList &lines, const QString &prefix) {
            // One line per named bad line, plus one for the rest if there is a rest. A check that
            // fails here returns from the lambda only, but the test is marked as failed.
            QCOMPARE(lines.size(), named + (badLines > named ? 1 : 0));
            for (const QString &line : lines) {
                QVERIFY2(line.startsWith(prefix + path), qPrintable(line));
                // Allows 160 characters beyond the prefix and the path, so a long key has to be
                // shortened to fit.
                QVERIFY2(line.size() < prefix.size() + path.size() + 160, qPrintable(line));
                // Looks for the characters 0 to 31 and 127, which include ESC and BEL.
                QVERIFY2(!line.contains(QRegularExpression(QStringLiteral("[\\x00-\\x1f\\x7f]"))),
                         qPrintable(line));
            }
            if (badLines > named)
                QCOMPARE(lines.last(),
                         prefix + QStringLiteral("%1: %2 more lines ignored that are not \"key = "
                                                 "value\" lines or not known settings")
                                      .arg(path)
                                      .arg(badLines - named));
        };
        {
            // The inner block ends the capture before the program is run. The lookup inside it is
            // what makes the reader go through the file.
            SettingsWarnings warnings;
            QCOMPARE(contentServerBase(), QStringLiteral("https://school.example.org"));
            check(warnings.lines(), QString());
        }
        const Listing listing = listSettings();
        // The address stands after the junk, so finding it shows that reading went on to the end.
        QCOMPARE(listing.rows.value(QStringLiteral("content_server")),
                 qMakePair(QStringLiteral("https://school.example.org"), path));
        check(listing.err.split(u'\n', Qt::SkipEmptyParts), QStringLiteral("brimble.settings: "));
    }

    // Plain http beyond this machine only where a setting allows it, and then only from
    // the content server's own host.
    void plainHttpForASchoolServer_data()
    {
        // Each row is a server address, the flag, and an address to be judged against both.
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("allowPlainHttp");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        const QString school = QStringLiteral("http://192.168.1.10:8787");
        QTest::newRow("https anywhere") << school << false << "https://cdn.example.org/a.zip" << true;
        // This machine is allowed over plain http without the flag, and on another port than the
        // server's.
        QTest::newRow("loopback") << school << false << "http://127.0.0.1:9/x" << true;
        QTest::newRow("school host, not allowed") << school << false << "http://192.168.1.10:8787/x" << false;
        QTest::newRow("school host, allowed") << school << true << "http://192.168.1.10:8787/x" << true;
        // Only the host has to agree: the server is at port 8787 and the address without a port is
        // still allowed.
        QTest::newRow("school host, other port") << school << true << "http://192.168.1.10/x" << true;
        QTest::newRow("another host, allowed flag")
            << school << true << "http://192.168.1.11:8787/x" << false;
        // Host names are compared without regard to case.
        QTest::newRow("named school server")
            << "http://Brimble.School.lan" << true << "http://brimble.school.lan/x.zip" << true;
        // The flag opens plain http and nothing else, even for the right host.
        QTest::newRow("other scheme") << school << true << "ftp://192.168.1.10/x" << false;
    }

    void plainHttpForASchoolServer()
    {
        QFETCH(QString, server);
        QFETCH(bool, allowPlainHttp);
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        SettingsPlace place;
        // Both settings come from one file, written anew for each row.
        place.write(QStringLiteral("site"), "content_server = " + server.toUtf8() + "\nallow_plain_http = " +
                                                (allowPlainHttp ? "true" : "false") + "\n");
        QCOMPARE(isAllowedServerAddress(QUrl(url)), allowed);
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
