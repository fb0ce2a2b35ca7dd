// The audio back end on Qt Multimedia, a library of its own (BrimbleAudio) that the
// audio thread loads: Qt Multimedia and the sound server's client libraries cost the
// GUI thread nothing at start.
#include "AudioBackEnd.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include <stdexcept>

namespace brimble {

namespace {
class QtMediaBackEnd final : public AudioBackEnd {
public:
    QtMediaBackEnd()
    {
        _player.setAudioOutput(&_output);
        QObject::connect(&_player, &QMediaPlayer::mediaStatusChanged, &_player,
                         [this](QMediaPlayer::MediaStatus status) {
                             if (status == QMediaPlayer::EndOfMedia && !_looping && endOfMedia)
                                 endOfMedia();
                         });
    }
    ~QtMediaBackEnd() override
    {
        _player.disconnect();
        _player.stop();
    }

    void setLooping(bool loop) override
    {
        _looping = loop;
        _player.setLoops(loop ? QMediaPlayer::Infinite : 1);
    }
    void setVolume(double volume) override { _output.setVolume(float(volume)); }
    void play(const QString &path) override
    {
        _player.stop();
        const QUrl source = QUrl::fromLocalFile(path);
        if (_player.source() != source)
            _player.setSource(source);
        else
            _player.setPosition(0);
        _player.play();
        if (_player.error() != QMediaPlayer::NoError)
            throw std::runtime_error(_player.errorString().toStdString());
    }
    void pause() override { _player.pause(); }
    void stop() override { _player.stop(); }

private:
    // The output outlives the player that plays into it.
    QAudioOutput _output;
    QMediaPlayer _player;
    bool _looping = false;
};
} // namespace

} // namespace brimble

extern "C" Q_DECL_EXPORT brimble::AudioBackEnd *brimble_create_audio_back_end()
{
    return new brimble::QtMediaBackEnd();
}
