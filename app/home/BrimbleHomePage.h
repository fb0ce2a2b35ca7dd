#pragma once

#include "HomeMenuModel.h"
#include "HomeMusic.h"
#include "asset_pack_manager/EnsurePack.h"
#include "platform/SystemUi.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace brimble {

class Navigator;

// The home screen: the menu of the eight sections, opening a section with its pack
// (the download dialog only when that takes more than a quarter of a second),
// leaving the app, and the background track with the alternating greetings.
class BrimbleHomePage : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QVariant contentRootPath READ contentRootPathValue WRITE setContentRootPathValue NOTIFY
                   contentRootPathChanged)
    Q_PROPERTY(QUrl backgroundUrl READ backgroundUrl NOTIFY contentRootPathChanged)
    Q_PROPERTY(bool muted READ muted NOTIFY mutedChanged)
    Q_PROPERTY(bool openingSection READ openingSection NOTIFY openingSectionChanged)
    Q_PROPERTY(brimble::HomeMenuModel *menu READ menu CONSTANT)

public:
    struct Timings {
        std::chrono::milliseconds dialogDelay{250};
        std::chrono::milliseconds readyPause{2600};
        std::chrono::milliseconds greetingPause{HomeMusic::kGreetingPause};
        std::chrono::milliseconds errorBar{6000};
    };
    // Asks for the update notice among the start-up notices; completes when it is
    // closed or when none is due.
    using StartupNotice = std::function<QCoro::Task<>(QObject *screen)>;

    static const QString kCheckingMessage;
    static const QString kOpenFailedMessage;

    explicit BrimbleHomePage(QObject *parent = nullptr);
    BrimbleHomePage(std::optional<QString> contentRootPath, EnsurePackFunction ensurePack,
                    StartupNotice notice, Timings timings, QObject *parent = nullptr);
    ~BrimbleHomePage() override;

    // Registers for the lifecycle, starts the music and the start-up notices.
    void start();
    void classBegin() override {}
    void componentComplete() override { start(); }

    // QML calls these; each starts one operation and returns at once. A card opens
    // its section by the menu's path (a row outside the menu does nothing).
    Q_INVOKABLE void openCard(int row);
    Q_INVOKABLE void closeApp();
    Q_INVOKABLE void toggleMusic();

    HomeMenuModel *menu() { return &_menu; }
    HomeMusic &music() { return _music; }

    QVariant contentRootPathValue() const
    {
        return _contentRootPath ? QVariant(*_contentRootPath) : QVariant();
    }
    void setContentRootPathValue(const QVariant &value);
    QUrl backgroundUrl() const;
    bool muted() const { return _music.muted(); }
    bool openingSection() const { return _openingSection; }
    // A content page opened from this screen is on screen.
    bool sectionOpen() const { return _music.pageOpen(); }

    // The path of a file of the shared pack, or none without a content root.
    std::optional<QString> _sharedAssetPath(const QString &fileName) const;

    QCoro::Task<> _openWebAsset(QString sectionPath);
    // The first card's section, by the same path as every other card.
    QCoro::Task<> _openFlashcards();
    // Makes sure the section's pack is installed, with the download dialog when that
    // takes longer than Timings::dialogDelay; completes with its entry file, or with
    // none once a failure has been shown (or the page is gone).
    QCoro::Task<std::optional<QString>> _ensurePackWithDialog(QString packId, Navigator &navigator);
    // Shows the section's page over the menu, with the music paused; completes when
    // the page has been closed.
    QCoro::Task<> _openSection(QString entry, Navigator &navigator);
    QCoro::Task<> _closeApp();
    QCoro::Task<> _checkStartupNotices();
    // The music's operations, as the screen uses them (HomeMusic has the details).
    QCoro::Task<> _playBackgroundMusic() { return _music.start(); }
    QCoro::Task<> _toggleMusic() { return _music.toggleMuted(); }
    QCoro::Task<> _pauseBackgroundMusic() { return _music.pauseForPage(); }
    QCoro::Task<> _stopAndReleaseBackgroundMusic() { return _music.stopAndRelease(); }
    void _handleLifecycle(AppLifecycleState state);

signals:
    void contentRootPathChanged();
    void mutedChanged();
    void openingSectionChanged();

private:
    void setOpeningSection(bool opening);

    std::optional<QString> _contentRootPath;
    EnsurePackFunction _ensurePack;
    StartupNotice _startupNotice;
    Timings _timings;
    bool _started = false;
    HomeMenuModel _menu;
    HomeMusic _music;
    bool _openingSection = false;
};

} // namespace brimble
