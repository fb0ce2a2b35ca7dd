/*
 * Checks when the program refuses to start as root and how it divides its command line with the
 * web engine. The table feeds refusesToStart hand-built WebEngineStart values, so the root rows
 * run under any account. Filling such a value from the real environment is tested apart, through
 * currentWebEngineStart, with the variables put back afterwards. Throughout, a variable that is
 * set but empty must stay distinct from one that is not set.
 */
#include "StartChecks.h"

#include <QScopeGuard>
#include <QTest>

#include <unistd.h>

using namespace brimble;

class TestStartChecks : public QObject {
    Q_OBJECT
private slots:
    // Run as root, the app starts only where the web engine will run its pages: with its
    // sandbox turned off the ways the engine itself reads.
    void rootStartsOnlyWithoutTheSandbox_data()
    {
        // The column types must match those fetched in the test. String literals in the rows are
        // stored as QString, so "" arrives as empty but not null.
        QTest::addColumn<bool>("root");
        QTest::addColumn<QString>("disableSandbox"); // null: not set
        QTest::addColumn<QString>("chromiumFlags");  // null: not set
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("refuses");
        // A default-constructed QString is null, which is how a row says the variable does not
        // exist.
        const QString unset;
        const QStringList plain{QStringLiteral("brimble_education")};
        const QStringList engineNoSandbox{QStringLiteral("brimble_education"), QStringLiteral("--fullscreen"),
                                          QStringLiteral("--webEngineArgs"), QStringLiteral("--no-sandbox")};
        QTest::newRow("ordinary user") << false << unset << unset << plain << false;
        QTest::newRow("ordinary user, engine switches")
            << false << unset << "--disable-gpu --disable-dev-shm-usage" << plain << false;
        QTest::newRow("root") << true << unset << unset << plain << true;
        QTest::newRow("root, QTWEBENGINE_DISABLE_SANDBOX=1") << true << "1" << unset << plain << false;
        // The engine asks only whether the variable is set.
        QTest::newRow("root, QTWEBENGINE_DISABLE_SANDBOX empty") << true << "" << unset << plain << false;
        // Only the presence of the variable is passed on, so "0" has the same effect as "1".
        QTest::newRow("root, QTWEBENGINE_DISABLE_SANDBOX=0") << true << "0" << unset << plain << false;
        QTest::newRow("root, other engine switches")
            << true << unset << "--disable-gpu --disable-dev-shm-usage" << plain << true;
        // The doubled space checks that an empty piece between switches does no harm.
        QTest::newRow("root, --no-sandbox among them")
            << true << unset << "--disable-gpu  --no-sandbox" << plain << false;
        QTest::newRow("root, one dash") << true << unset << "-no-sandbox" << plain << false;
        QTest::newRow("root, with a value") << true << unset << "--no-sandbox=1" << plain << false;
        QTest::newRow("root, quoted") << true << unset << "\"--no-sandbox\"" << plain << false;
        // The quotes open in the middle of a word, so the space within them does not end the
        // switch. A plain text search for --no-sandbox would wrongly match here.
        QTest::newRow("root, inside another switch's quoted value")
            << true << unset << "--user-agent=\"x --no-sandbox\"" << plain << true;
        QTest::newRow("root, a longer name") << true << unset << "--no-sandboxes" << plain << true;
        QTest::newRow("root, --no-sandbox after --webEngineArgs")
            << true << unset << unset << engineNoSandbox << false;
        // The position decides: the same switch counts only when it comes after --webEngineArgs.
        QTest::newRow("root, --no-sandbox before --webEngineArgs")
            << true << unset << unset
            << QStringList{QStringLiteral("brimble_education"), QStringLiteral("--no-sandbox"),
                           QStringLiteral("--webEngineArgs")}
            << true;
        QTest::newRow("root, --no-sandbox without --webEngineArgs")
            << true << unset << unset
            << QStringList{QStringLiteral("brimble_education"), QStringLiteral("--no-sandbox")} << true;
        // With the variable set, even empty, the engine ignores the program's arguments.
        QTest::newRow("root, arguments ignored under the variable")
            << true << unset << "--disable-gpu" << engineNoSandbox << true;
        // Same arguments as the row that starts without the variable; only the empty string
        // differs, and it turns the answer to a refusal.
        QTest::newRow("root, arguments ignored under an empty variable")
            << true << unset << "" << engineNoSandbox << true;
    }

    void rootStartsOnlyWithoutTheSandbox()
    {
        QFETCH(bool, root);
        QFETCH(QString, disableSandbox);
        QFETCH(QString, chromiumFlags);
        QFETCH(QStringList, arguments);
        QFETCH(bool, refuses);
        WebEngineStart start;
        start.root = root;
        start.disableSandboxSet = !disableSandbox.isNull();
        // A null cell leaves the optional without a value, while "" gives it an empty string; the
        // two rows with ignored arguments depend on this.
        if (!chromiumFlags.isNull())
            start.chromiumFlags = chromiumFlags;
        start.arguments = arguments;
        QCOMPARE(refusesToStart(start), refuses);
    }

    // What the variables say reaches the decision as the web engine reads them.
    void theProcessEnvironment()
    {
        const QStringList arguments{QStringLiteral("brimble_education")};
        const QByteArray disable = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
        const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        // Runs on every way out, including the early return of a failed QVERIFY, so changed
        // variables do not leak into later tests.
        const auto restore = qScopeGuard([&] {
            for (const auto &[name, value] : {std::pair{"QTWEBENGINE_DISABLE_SANDBOX", disable},
                                              std::pair{"QTWEBENGINE_CHROMIUM_FLAGS", flags}}) {
                // Writing back an empty value instead of unsetting would leave the variable
                // present, which counts as set.
                if (value.isNull())
                    qunsetenv(name);
                else
                    qputenv(name, value);
            }
        });
        // The test may be started with either variable already set, so both are cleared before the
        // unset case.
        qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
        qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        WebEngineStart start = currentWebEngineStart(arguments);
        QVERIFY(!start.disableSandboxSet);
        QVERIFY(!start.chromiumFlags);
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "");
        start = currentWebEngineStart(arguments);
        QVERIFY(start.disableSandboxSet);
        // QString compares null and empty as equal, so this checks that the optional holds a value
        // and that it is empty; an optional without a value would fail.
        QCOMPARE(start.chromiumFlags, std::optional<QString>(QString()));
        // Expects root when either the effective or the real user id is 0, for example effective 0
        // with real 1000. It is worked out from the running process, so the test holds under any
        // account.
        QCOMPARE(start.root, ::geteuid() == 0 || ::getuid() == 0);
    }

    // The program's own switches end where the web engine's begin.
    void ownArgumentsEndAtTheEngines()
    {
        // The marker itself is cut off too, and --help after it is not taken as the program's own.
        QCOMPARE(ownArguments({"brimble_education", "--fullscreen", "--webEngineArgs", "--help"}),
                 (QStringList{"brimble_education", "--fullscreen"}));
        QCOMPARE(ownArguments({"brimble_education", "--fullscreen"}),
                 (QStringList{"brimble_education", "--fullscreen"}));
    }
};

QTEST_GUILESS_MAIN(TestStartChecks)
#include "tst_start_checks.moc"
