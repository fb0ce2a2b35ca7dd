#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace brimble {

// One snapshot of what the download dialog shows.
struct PackDownloadState {
    double progress = 0.0; // shown clamped to 0..1
    QString message;       // shown unchanged; may hold a line break
    bool done = false;     // the pack is ready (only the picture depends on it)
};

// The observable holder of the current snapshot: the opener replaces the snapshot
// as reports arrive, the dialog only reads it.
class PackDownloadStateHolder : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the screen that opens the download dialog")
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool done READ done NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)

public:
    explicit PackDownloadStateHolder(PackDownloadState initial, QObject *parent = nullptr)
        : QObject(parent), _state(std::move(initial))
    {
    }

    const PackDownloadState &state() const { return _state; }
    void set(PackDownloadState state)
    {
        _state = std::move(state);
        emit changed();
    }

    double progress() const { return _state.progress; }
    QString message() const { return _state.message; }
    bool done() const { return _state.done; }
    QString percentText() const { return QString::number(percentFor(_state.progress)) + u'%'; }

    // The clamped progress in whole percent, halves rounded away from zero.
    static int percentFor(double progress);

signals:
    void changed();

private:
    PackDownloadState _state;
};

} // namespace brimble
