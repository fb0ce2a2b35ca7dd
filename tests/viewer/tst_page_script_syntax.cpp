// Every script compiled into the program for pages parses as JavaScript (a syntax
// check of the files in viewer/scripts and webview/scripts).
#include "base/ResourceText.h"
#include "webview/QtWebView.h"

#include <QDirIterator>
#include <QJSEngine>
#include <QRegularExpression>
#include <QTest>

using namespace brimble;

class PageScriptSyntaxTest : public QObject {
    Q_OBJECT

    // A syntax error comes back as an error value; nothing runs.
    static QJSValue compile(QJSEngine &engine, const QString &source)
    {
        return engine.globalObject().property(QStringLiteral("Function")).callAsConstructor({source});
    }

private slots:
    void scriptsParse_data()
    {
        // Keeps the web view library, and so its scripts, loaded.
        volatile auto keepWebView = &pageProfile;
        Q_UNUSED(keepWebView);

        QTest::addColumn<QString>("path");
        QStringList folders;
        QDirIterator files(QStringLiteral(":/brimble"), {QStringLiteral("*.js")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            folders << path.section(u'/', 0, -2);
            QTest::newRow(qPrintable(path)) << path;
        }
        QVERIFY2(folders.contains(QStringLiteral(":/brimble/viewer")), qPrintable(folders.join(u' ')));
        QVERIFY2(folders.contains(QStringLiteral(":/brimble/webview")), qPrintable(folders.join(u' ')));
    }

    void scriptsParse()
    {
        QFETCH(QString, path);
        QJSEngine engine;
        QVERIFY(compile(engine, QStringLiteral("var broken = ;")).isError());
        // The placeholders stand for a value or a name: an identifier fits both.
        QString source = resourceScript(path);
        source.replace(QRegularExpression(QStringLiteral("%\\d")), QStringLiteral("placeholder"));
        const QJSValue result = compile(engine, source);
        QVERIFY2(!result.isError(),
                 qPrintable(QStringLiteral("%1, line %2: %3")
                                .arg(path, result.property(QStringLiteral("lineNumber")).toString(),
                                     result.toString())));
    }
};

QTEST_GUILESS_MAIN(PageScriptSyntaxTest)
#include "tst_page_script_syntax.moc"
