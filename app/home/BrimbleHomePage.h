#pragma once

#include "HomeLayout.h"
#include "asset_pack_manager/EnsurePack.h"
#include "platform/AudioPlayer.h"
#include "platform/SystemUi.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QRectF>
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
    Q_PROPERTY(QSizeF areaSize READ areaSize WRITE setAreaSize NOTIFY layoutChanged)
    Q_PROPERTY(double scale READ scale NOTIFY layoutChanged)
    Q_PROPERTY(bool wide READ wide NOTIFY layoutChanged)
    Q_PROPERTY(QRectF logoRect READ logoRect NOTIFY layoutChanged)
    Q_PROPERTY(QRectF closeRect READ closeRect NOTIFY layoutChanged)
    Q_PROPERTY(QRectF gridRect READ gridRect NOTIFY layoutChanged)
    Q_PROPERTY(double cellSize READ cellSize NOTIFY layoutChanged)
    Q_PROPERTY(QRectF muteRect READ muteRect NOTIFY layoutChanged)

public:
    struct Timings {
        std::chrono::milliseconds dialogDelay{250};
        std::chrono::milliseconds readyPause{2600};
        std::chrono::milliseconds greetingPause{5000};
        std::chrono::milliseconds errorBar{6000};
    };
    // Asks for the update notice among the start-up notices; completes when it is
    // closed or when none is due.
    using StartupNotice = std::function<QCoro::Task<>(QObject *screen)>;

    struct MenuCard {
        QString label;
        QString image;
        QString sectionPath;
    };
    static const std::array<MenuCard, 8> kMenuCards;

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

    // QML calls these; each starts one operation and returns at once.
    Q_INVOKABLE void openCard(int index);
    Q_INVOKABLE void closeApp();
    Q_INVOKABLE void toggleMusic();
    Q_INVOKABLE QVariantList menuCards() const;

    QVariant contentRootPathValue() const
    {
        return _contentRootPath ? QVariant(*_contentRootPath) : QVariant();
    }
    void setContentRootPathValue(const QVariant &value);
    QUrl backgroundUrl() const;
    bool muted() const { return _muted; }
    bool openingSection() const { return _openingSection; }
    bool sectionOpen() const { return _sectionOpen; }
    bool musicStarted() const { return _musicStarted; }
    int helloIndex() const { return _helloIndex; }
    int musicGeneration() const { return _musicGeneration; }

    QSizeF areaSize() const { return _areaSize; }
    void setAreaSize(const QSizeF &size);
    double scale() const { return _layout.scale; }
    bool wide() const { return _layout.wide; }
    QRectF logoRect() const { return _layout.logo; }
    QRectF closeRect() const { return _layout.closeButton; }
    QRectF gridRect() const { return _layout.grid; }
    double cellSize() const { return _layout.cellSize; }
    QRectF muteRect() const { return _layout.muteButton; }

    // The path of a file of the shared pack, or none without a content root.
    std::optional<QString> _sharedAssetPath(const QString &fileName) const;

    QCoro::Task<> _openWebAsset(QString sectionPath);
    // Makes sure the section's pack is installed, with the download dialog when that
    // takes longer than Timings::dialogDelay; completes with its entry file, or with
    // none once a failure has been shown (or the page is gone).
    QCoro::Task<std::optional<QString>> _ensurePackWithDialog(QString packId, Navigator &navigator);
    // Shows the section's page over the menu, with the music paused; completes when
    // the page has been closed.
    QCoro::Task<> _openSection(QString entry, Navigator &navigator);
    QCoro::Task<> _openFlashcards();
    QCoro::Task<> _closeApp();
    QCoro::Task<> _checkStartupNotices();
    QCoro::Task<> _playBackgroundMusic();
    QCoro::Task<> _playHelloMusicIfCurrent(int generation);
    QCoro::Task<> _replayHelloMusicAfterDelay(int generation);
    QCoro::Task<> _toggleMusic();
    QCoro::Task<> _pauseBackgroundMusic();
    QCoro::Task<> _stopAndReleaseBackgroundMusic();
    void _handleLifecycle(AppLifecycleState state);

signals:
    void contentRootPathChanged();
    void mutedChanged();
    void openingSectionChanged();
    void layoutChanged();

private:
    void setOpeningSection(bool opening);
    void cancelHelloListener();

    std::optional<QString> _contentRootPath;
    EnsurePackFunction _ensurePack;
    StartupNotice _startupNotice;
    Timings _timings;
    bool _started = false;
    QSizeF _areaSize;
    HomeLayout _layout;

    std::unique_ptr<AudioPlayer> _helloPlayer;
    std::unique_ptr<AudioPlayer> _backgroundPlayer;
    std::optional<QMetaObject::Connection> _helloCompleteListener;
    int _musicGeneration = 0;
    int _helloIndex = 0;
    bool _musicStarted = false;
    bool _sectionOpen = false;
    bool _appActive = true;
    bool _muted = false;
    bool _openingSection = false;
};

} // namespace brimble
