#pragma once

#include "platform/AudioPlayer.h"
#include "platform/Navigator.h"
#include "platform/PreferencesStore.h"
#include "platform/SystemUi.h"

#include <QMap>
#include <QStringList>
#include <QVariant>

#include <deque>
#include <memory>
#include <vector>

namespace brimble::test {

// Preferences in memory; failWrites makes every write throw, writesBeforeFailure (when
// not negative) every write after that many. A failed write changes nothing.
class FakePreferencesStore final : public PreferencesStore {
public:
    QCoro::Task<std::optional<QString>> getString(QString key) override;
    QCoro::Task<std::optional<qint64>> getInt(QString key) override;
    QCoro::Task<> setString(QString key, QString value) override;
    QCoro::Task<> setInt(QString key, qint64 value) override;
    QCoro::Task<> setValues(QMap<QString, PreferenceValue> values) override;
    QCoro::Task<> remove(QString key) override;

    QMap<QString, QVariant> values;
    bool failWrites = false;
    int writesBeforeFailure = -1;
    int writes = 0;

private:
    void _write(); // counts a write, or throws PreferencesError
};

// Records every call as one line ("playAsset hello_eng.mp3 1", "setVolume 0.5", ...)
// into a log shared by all fake players of a test, so that order across players
// can be checked. failNext makes the next call with that name throw PlatformException.
class FakeAudioPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    explicit FakeAudioPlayer(QString name, std::shared_ptr<QStringList> log);

    QCoro::Task<> setAudioContext() override;
    QCoro::Task<> setReleaseMode(ReleaseMode mode) override;
    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> playAsset(QString fileName, double volume) override;
    QCoro::Task<> playFile(QString path, double volume) override;
    QCoro::Task<> pause() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> release() override;
    QCoro::Task<> dispose() override;

    // The sound reached its end.
    void finishSound() { emit completed(); }

    QString name;
    std::shared_ptr<QStringList> log;
    QStringList failNext;
    bool missingService = false; // every call throws MissingPluginException
    bool playing = false;
    bool disposed = false;
    QString source;
    double volume = 1.0;
    ReleaseMode mode = ReleaseMode::Stop;

private:
    void record(const QString &call);
};

// Creates FakeAudioPlayers named player0, player1, ... and keeps pointers to them
// (valid while their owners keep them).
class FakeAudioFactory {
public:
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
    std::vector<QPointer<FakeAudioPlayer>> players;
    // Installs this factory in PlatformServices.
    void install();
};

class FakeSystemUi final : public SystemUi {
    Q_OBJECT
public:
    QCoro::Task<> setPreferredOrientationsLandscape() override;
    QCoro::Task<> setImmersiveSticky() override;
    QCoro::Task<> setTransparentOverlayStyle() override;
    QCoro::Task<> requestAppExit() override;
    void changeState(AppLifecycleState state) { setLifecycleState(state); }

    QStringList calls;
    int immersiveCalls = 0;
};

// A route stack in memory. Pages are recorded with their properties; a test
// removes them with pop()/popUntilFirst() (which completes the matching push).
class FakeNavigator final : public Navigator {
    Q_OBJECT
public:
    struct Entry {
        PageRoute route;
        std::shared_ptr<DialogHandle> removed; // closed when the page is removed
    };
    QCoro::Task<> push(PageRoute route) override;
    void replace(PageRoute route) override;
    void popUntilFirst() override;
    void pop() override;
    std::shared_ptr<DialogHandle> showDialog(DialogRoute route) override;
    void showMessageBar(MessageBar bar) override;

    std::vector<Entry> stack;
    std::vector<std::pair<DialogRoute, std::shared_ptr<DialogHandle>>> dialogs;
    std::vector<MessageBar> messages;
    QStringList events; // "push X", "replace X", "pop", "popUntilFirst", "dialog X", "message T"

    std::shared_ptr<DialogHandle> lastDialog() const
    {
        return dialogs.empty() ? nullptr : dialogs.back().second;
    }
    QStringList pageNames() const;
};

} // namespace brimble::test
