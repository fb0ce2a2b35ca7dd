// The desktop's audio player: its media objects live on the audio thread, so that a
// sound server that hangs never holds up the app.
#include "TestSupport.h"

#include "audio/AudioThread.h"
#include "audio/QtAudioPlayer.h"
#include "base/Async.h"
#include "platform/PlatformErrors.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <optional>

using namespace brimble;
using namespace brimble::test;

namespace {
// Stands in for the audio service. With `blocking`, each play hangs until the test
// lets it through (as a sound server does when it stops answering); otherwise each
// play ends at once, reporting the end of the sound.
struct AudioGate {
    bool blocking = false;
    QSemaphore passes;
    std::atomic<int> plays{0};
    std::atomic<int> backEndsGone{0};
    std::atomic<bool> goneOffTheGuiThread{true};

    AudioBackEndFactory factory()
    {
        struct BackEnd : AudioBackEnd {
            AudioGate *gate;
            QThread *guiThread;
            BackEnd(AudioGate *g, QThread *gui) : gate(g), guiThread(gui) {}
            ~BackEnd() override
            {
                if (QThread::currentThread() == guiThread)
                    gate->goneOffTheGuiThread = false;
                ++gate->backEndsGone;
            }
            void setLooping(bool loop) override { looping = loop; }
            void setVolume(double) override {}
            void play(const QString &) override
            {
                ++gate->plays;
                if (gate->blocking)
                    gate->passes.acquire();
                else if (!looping && endOfMedia)
                    endOfMedia();
            }
            void pause() override {}
            void stop() override {}
            bool looping = false;
        };
        QThread *gui = QThread::currentThread();
        return [this, gui] { return std::make_unique<BackEnd>(this, gui); };
    }
};

// Plays and records how the play ended: empty when it started, else the error.
QCoro::Task<> playAndRecord(AudioPlayer *player, QString fileName, std::optional<QString> *outcome)
{
    try {
        co_await player->playAsset(std::move(fileName), 1.0);
        outcome->emplace();
    } catch (const PlatformException &e) {
        outcome->emplace(QString::fromUtf8(e.what()));
    }
}
} // namespace

class TestAudioPlayer : public QObject {
    Q_OBJECT
private slots:
    void playsASoundToItsEnd()
    {
        QtAudioPlayer player;
        QSignalSpy completed(&player, &AudioPlayer::completed);
        run(player.setReleaseMode(ReleaseMode::Stop));
        run(player.playAsset(QStringLiteral("hello_eng.mp3"), 0.0));
        QVERIFY(waitUntil([&] { return completed.count() == 1; }, 30000));
        run(player.release());
        // Released, it plays again.
        run(player.playAsset(QStringLiteral("hello_eng.mp3"), 0.0));
        run(player.dispose());
        QVERIFY_THROWS_EXCEPTION(PlatformException,
                                 run(player.playAsset(QStringLiteral("missing.mp3"), 1.0)));
    }

    void reportsTheEndOfTheLatestPlayOnly()
    {
        AudioGate gate;
        auto player = std::make_unique<QtAudioPlayer>(gate.factory());
        QSignalSpy completed(player.get(), &AudioPlayer::completed);
        run(player->playAsset(QStringLiteral("hello_eng.mp3"), 1.0));
        QVERIFY(waitUntil([&] { return completed.count() == 1; }));

        // A pause asked for before the sound's end arrives wins over it.
        std::optional<QString> outcome;
        spawn(playAndRecord(player.get(), QStringLiteral("hello_eng.mp3"), &outcome));
        run(player->pause());
        QVERIFY(waitUntil([&] { return outcome.has_value(); }));
        QCOMPARE(*outcome, QString());
        // A looping sound has no end.
        run(player->setReleaseMode(ReleaseMode::Loop));
        run(player->playAsset(QStringLiteral("hello_eng.mp3"), 1.0));
        QCOMPARE(gate.plays.load(), 3);
        QCOMPARE(completed.count(), 1);
        // The back end goes on the audio thread after the player: the gate it reports
        // to must outlive that.
        player.reset();
        QVERIFY(waitUntil([&] { return gate.backEndsGone.load() == 1; }));
    }

    void aHungAudioServiceHoldsUpNothing()
    {
        AudioGate gate;
        gate.blocking = true;
        auto player = std::make_unique<QtAudioPlayer>(gate.factory(), std::chrono::milliseconds(50));
        QSignalSpy completed(player.get(), &AudioPlayer::completed);
        std::optional<QString> outcome;
        spawn(playAndRecord(player.get(), QStringLiteral("hello_eng.mp3"), &outcome));
        QVERIFY(waitUntil([&] { return gate.plays.load() == 1; }));

        // The service hangs inside the play: every other call returns, the event loop
        // goes on, and the play gives up after its limit.
        run(player->setVolume(0.5));
        run(player->pause());
        run(player->stop());
        bool timerFired = false;
        QTimer::singleShot(0, [&] { timerFired = true; });
        QVERIFY(waitUntil([&] { return timerFired; }));
        QVERIFY(waitUntil([&] { return outcome.has_value(); }));
        QVERIFY2(outcome->contains(QStringLiteral("did not answer")), qPrintable(*outcome));

        // Quitting does not wait for it either: the player goes, the thread is left behind.
        player.reset();
        QVERIFY(!stopAudioThread(std::chrono::milliseconds(50)));
        QCOMPARE(gate.backEndsGone.load(), 0);
        // Once the service answers, the thread left behind releases the back end on its
        // own thread and ends.
        gate.passes.release();
        QVERIFY(waitUntil([&] { return gate.backEndsGone.load() == 1; }));
        QVERIFY(gate.goneOffTheGuiThread.load());
        QCOMPARE(completed.count(), 0);
    }

    void cleanupTestCase() { QVERIFY(stopAudioThread(std::chrono::seconds(10))); }
};

QTEST_MAIN(TestAudioPlayer)
#include "tst_audio_player.moc"
