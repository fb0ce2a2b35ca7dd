// The desktop's native side of the app channel: saving pictures and choosing voices.
#include "TestSupport.h"

#include "appchannel/AppChannelHost.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <mutex>

using namespace brimble;
using namespace brimble::test;

namespace {
// Encodes a plain blue picture in memory, which gives the tests a real PNG of any size without
// files on disk.
QByteArray pngBytes(QSize size)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
QString dataUrl(const QByteArray &bytes)
{
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}
// A fixed clock: files saved with it are named coloring-20240305-140709, so the tests can compare
// whole paths and force two saves into the same second.
const QDateTime kNow(QDate(2024, 3, 5), QTime(14, 7, 9));

// Stands in for a speech service: each word blocks until the test lets it through
// (as speech-dispatcher does when it cannot open its audio device), or fails while
// the service is down.
struct SpeechGate {
    // Guards started, which the speech thread appends to while the test thread reads it through
    // words().
    std::mutex mutex;
    QStringList started; // words handed to the engine, in order
    QSemaphore passes;   // one per word allowed to finish
    std::atomic<bool> down{false};
    // Counted up by each engine's destructor; it shows whether a speech thread has let go of its
    // engine.
    std::atomic<int> enginesGone{0};

    QStringList words()
    {
        std::lock_guard lock(mutex);
        return started;
    }
    // The engines keep a plain pointer to this gate, so the gate must outlive every engine made
    // here, even one left behind on a stuck thread.
    SpeechBackendFactory factory()
    {
        struct Engine : SpeechBackend {
            SpeechGate *gate;
            explicit Engine(SpeechGate *g) : gate(g) {}
            ~Engine() override { ++gate->enginesGone; }
            void speak(const QString &text, const QLocale &) override
            {
                {
                    // The lock ends with this inner block, before the wait for a pass. Held any
                    // longer, it would block words() for as long as a word hangs, and the test
                    // could not see that the word had started.
                    std::lock_guard lock(gate->mutex);
                    gate->started << text;
                }
                // The word is already recorded, so words() counts failed words too. A failing word
                // uses up no pass.
                if (gate->down)
                    throw std::runtime_error("Opening audio failed");
                gate->passes.acquire();
            }
        };
        return [this] { return std::make_unique<Engine>(this); };
    }
};

// Collects the warnings of the speech thread.
QStringList speechWarnings;
QtMessageHandler previousHandler = nullptr;
// Keeps the audio category's messages for the test and hands the others to the handler that was
// installed before. The list has no lock of its own; the test reads it after the service has been
// reset and the old handler is back.
void collectSpeechWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QLatin1String(context.category) == QLatin1String("brimble.audio"))
        speechWarnings << message;
    else if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

// Works at two levels: some tests call saveColoringImage, SpeechService or speechLocaleFor
// directly, others go through the installed handler by method name.
class AppChannelTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after every test function and data row, so a handler installed by one test
    // does not reach the next.
    void cleanup() { PlatformServices::instance().reset(); }

    void refusesBadPictures_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("code");
        const QByteArray png = pngBytes(QSize(8, 8));
        // The bytes are a valid PNG, so only the media type in the URL can be the reason for the
        // refusal.
        QTest::newRow("jpeg data URL")
            << QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(png.toBase64())
            << "INVALID_IMAGE";
        QTest::newRow("not Base64") << QStringLiteral("data:image/png;base64,iVBO!!w0KGgo=")
                                    << "INVALID_IMAGE";
        QTest::newRow("not a PNG") << dataUrl(QByteArray("\xff\xd8\xff\xe0 JFIF", 10)) << "INVALID_IMAGE";
        // A PNG signature is eight bytes long; this row has the right start and nothing after it.
        QTest::newRow("signature only") << dataUrl(png.left(8)) << "INVALID_IMAGE";
        QTest::newRow("truncated") << dataUrl(png.left(png.size() / 2)) << "INVALID_IMAGE";
        QTest::newRow("empty") << QStringLiteral("data:image/png;base64,") << "INVALID_IMAGE";
        // One pixel over the side limit in width only; a height of 1 keeps the encoded data small.
        QTest::newRow("too wide") << dataUrl(pngBytes(QSize(kMaxSavedImageSide + 1, 1))) << "IMAGE_TOO_LARGE";
        // Four Base64 characters carry three bytes, and the 8 extra characters make up for what
        // the division rounds away. With a limit of 100, 100 / 3 * 4 + 8 is 140 characters, or 105
        // bytes. The data is no PNG either, so the expected code also requires the size to be
        // judged before the content.
        QTest::newRow("too much data")
            << QStringLiteral("data:image/png;base64,") + QString(kMaxSavedImageBytes / 3 * 4 + 8, u'A')
            << "IMAGE_TOO_LARGE";
    }
    void refusesBadPictures()
    {
        QFETCH(QString, data);
        QFETCH(QString, code);
        QTemporaryDir pictures;
        try {
            saveColoringImage(data, pictures.path(), kNow);
            // Reached only when nothing was thrown; a refusal has to arrive as an exception.
            QFAIL("saved");
        } catch (const PlatformException &e) {
            QCOMPARE(e.code, code);
            QVERIFY(e.message && !e.message->isEmpty());
        }
        // The folder may have been created before the refusal, but no partial file may be left in
        // it.
        QVERIFY(!QDir(pictures.filePath(QStringLiteral("Brimble Education"))).exists() ||
                QDir(pictures.filePath(QStringLiteral("Brimble Education"))).isEmpty());
    }

    void savesNewFilesWithoutReplacing()
    {
        QTemporaryDir pictures;
        installAppChannelHandler({pictures.path(), [] { return kNow; }, {}});
        const QByteArray png = pngBytes(QSize(64, 48));
        const QString folder = pictures.filePath(QStringLiteral("Brimble Education"));

        const QString first = run(PlatformServices::instance().appChannel().invokeMethod(
                                      QStringLiteral("saveImage"), dataUrl(png)))
                                  .toString();
        QCOMPARE(first, folder + QStringLiteral("/coloring-20240305-140709.png"));
        QFile saved(first);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The file holds the very bytes that were sent, not a re-encoded picture.
        QCOMPARE(saved.readAll(), png);

        // The same second again, and a file someone else left with the next name.
        QFile other(folder + QStringLiteral("/coloring-20240305-140709-1.png"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("keep me");
        other.close();
        const QString second = run(PlatformServices::instance().appChannel().invokeMethod(
                                       QStringLiteral("saveImage"), dataUrl(png)))
                                   .toString();
        // The plain name is taken by the first save and -1 by the planted file, so the search for
        // a free name has to go on to -2.
        QCOMPARE(second, folder + QStringLiteral("/coloring-20240305-140709-2.png"));
        QVERIFY(other.open(QIODevice::ReadOnly));
        QCOMPARE(other.readAll(), QByteArray("keep me"));
        // The first picture, the planted file and the second picture.
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 3);
    }

    void channelAnswersFailuresAsPlatformErrors()
    {
        QTemporaryDir dir;
        // With a plain file holding that name, the folder cannot be created, so even a valid
        // picture fails to save.
        QFile blocker(dir.filePath(QStringLiteral("Brimble Education"))); // a file where the folder should be
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        installAppChannelHandler({dir.path(), {}, {}});
        MethodChannel &channel = PlatformServices::instance().appChannel();
        QVERIFY_THROWS_EXCEPTION(
            PlatformException,
            run(channel.invokeMethod(QStringLiteral("saveImage"), dataUrl(pngBytes(QSize(4, 4))))));
        QVERIFY_THROWS_EXCEPTION(PlatformException,
                                 run(channel.invokeMethod(QStringLiteral("saveImage"), QStringLiteral("x"))));
        // An unknown method is told apart from a failed one by its exception type.
        QVERIFY_THROWS_EXCEPTION(MissingPluginException,
                                 run(channel.invokeMethod(QStringLiteral("shareImage"), QString())));
    }

    void speechNeverHoldsUpTheApp()
    {
        SpeechGate gate;
        QTemporaryDir pictures;
        AppChannelOptions options{pictures.path(), [] { return kNow; }, gate.factory()};
        installAppChannelHandler(options);
        MethodChannel &channel = PlatformServices::instance().appChannel();

        // The first word hangs inside the speech service; every call still returns at once.
        run(channel.invokeMethod(QStringLiteral("speakWord"), QStringLiteral("one")));
        // The engine must have taken "one" before more words are sent; otherwise a later word
        // could replace it while it is still waiting, and nothing would hang.
        QVERIFY(waitUntil([&] { return gate.words().size() == 1; }));
        for (const char *word : {"two", "three", "ကြောင်"})
            run(channel.invokeMethod(QStringLiteral("speakWord"), QString::fromUtf8(word)));
        // The event loop and other calls go on meanwhile.
        bool timerFired = false;
        // A zero timer fires only when the event loop turns, so it proves that the test's thread
        // is not blocked by the hung word.
        QTimer::singleShot(0, [&] { timerFired = true; });
        QVERIFY(waitUntil([&] { return timerFired; }));
        const QString saved =
            run(channel.invokeMethod(QStringLiteral("saveImage"), dataUrl(pngBytes(QSize(4, 4))))).toString();
        QVERIFY(QFile::exists(saved));

        // The service comes back: the hung word ends and only the latest waiting one follows.
        gate.passes.release(3);
        QVERIFY(waitUntil([&] { return gate.words().size() == 2; }));
        QCOMPARE(gate.words(), QStringList({QStringLiteral("one"), QStringLiteral("ကြောင်")}));
        run(channel.invokeMethod(QStringLiteral("speakWord"), QStringLiteral("four")));
        QVERIFY(waitUntil([&] { return gate.words().size() == 3; }));
        QCOMPARE(gate.words().last(), QStringLiteral("four"));
        // Waiting for cleanup() would be too late: it runs after this function has returned and
        // its local gate is destroyed.
        PlatformServices::instance().reset(); // the speech thread ends before the gate goes
    }

    void aHungServiceDoesNotHoldUpQuitting()
    {
        SpeechGate gate;
        // The 50 milliseconds limit how long destroying the service waits for its thread, which
        // keeps the test short.
        auto service = std::make_unique<SpeechService>(gate.factory(), std::chrono::milliseconds(50));
        service->say(QStringLiteral("stuck"), QLocale(QLocale::English));
        QVERIFY(waitUntil([&] { return gate.words().size() == 1; }));
        service.reset(); // gives up waiting for the stuck thread
        // The engine is still inside speak(), so it cannot have been destroyed yet.
        QCOMPARE(gate.enginesGone.load(), 0);
        // Once the service lets go, the thread left behind ends and cleans up after itself.
        gate.passes.release();
        // This wait also keeps the gate alive until the engine left behind has finished using it.
        QVERIFY(waitUntil([&] { return gate.enginesGone.load() == 1; }));
    }

    void speechFailuresAreLoggedOncePerOutage()
    {
        SpeechGate gate;
        gate.down = true;
        speechWarnings.clear();
        previousHandler = qInstallMessageHandler(collectSpeechWarnings);
        auto service = std::make_unique<SpeechService>(gate.factory());
        // Says a word and waits until the engine has recorded it, whether it then fails or not.
        // Sent without the wait, words could replace each other before being tried, and the number
        // of failures would vary.
        const auto speakAndWait = [&](const char *word) {
            const qsizetype before = gate.words().size();
            service->say(QString::fromLatin1(word), QLocale(QLocale::English));
            return waitUntil([&] { return gate.words().size() == before + 1; });
        };
        QVERIFY(speakAndWait("a"));
        QVERIFY(speakAndWait("b"));
        QVERIFY(speakAndWait("c"));
        gate.down = false;
        // With the service up again a word needs a pass, so "back" gets one and can finish.
        gate.passes.release();
        QVERIFY(speakAndWait("back"));
        gate.down = true;
        QVERIFY(speakAndWait("again"));
        // The service goes before the old handler returns, so that warnings logged while it shuts
        // down are still collected.
        service.reset();
        qInstallMessageHandler(previousHandler);
        // Five words, two warnings: "a", "b" and "c" share the first outage, "back" ends it, and
        // "again" opens the second.
        QCOMPARE(speechWarnings.size(), 2);
        QVERIFY(speechWarnings.first().contains(QLatin1String("Opening audio failed")));
    }

    void voiceFollowsTheScript_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("language");
        QTest::newRow("english") << "cat" << int(QLocale::English);
        QTest::newRow("burmese") << "ကြောင်" << int(QLocale::Burmese);
        // Burmese wins even when the text starts with Latin letters and holds more than one
        // script.
        QTest::newRow("mixed") << "A for ကကြီး" << int(QLocale::Burmese);
        // Digits common to both languages do not point to Burmese, so English is the fallback.
        QTest::newRow("digits") << "123" << int(QLocale::English);
        // U+1041 is the Myanmar digit one; it belongs to the Myanmar block and selects Burmese
        // without any letter beside it.
        QTest::newRow("myanmar digit") << "\u1041" << int(QLocale::Burmese);
    }
    void voiceFollowsTheScript()
    {
        QFETCH(QString, text);
        QFETCH(int, language);
        QCOMPARE(int(speechLocaleFor(text).language()), language);
    }
};

QTEST_MAIN(AppChannelTest)
#include "tst_app_channel.moc"
