#pragma once

#include <QLocale>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class QObject;
class QThread;

namespace brimble {

// A text-to-speech engine. It lives on the speech thread and may block there for as
// long as the speech service does; a failure throws std::exception with a reason.
class SpeechBackend {
public:
    virtual ~SpeechBackend() = default;
    virtual void speak(const QString &text, const QLocale &locale) = 0;
};

// Creates the engine on the speech thread, on the first word and again after a failure.
using SpeechBackendFactory = std::function<std::unique_ptr<SpeechBackend>()>;

// The engine on Qt TextToSpeech (speech-dispatcher on Linux).
std::unique_ptr<SpeechBackend> createQtSpeechBackend();

// Speaks words on a thread of its own, so that a speech service that hangs, crashes
// or has no audio device never holds up the caller. At most one word waits: a new
// word replaces the one still waiting. A failure is logged once until a word is
// spoken again; the engine is created anew for the next word, so speech comes back
// when the service does.
class SpeechService {
public:
    static constexpr std::chrono::milliseconds kStopLimit{1500};

    explicit SpeechService(SpeechBackendFactory factory = createQtSpeechBackend,
                           std::chrono::milliseconds stopLimit = kStopLimit);
    // Stops the thread, waiting at most the stop limit; a thread stuck inside the
    // speech service is left behind and goes away with the process.
    ~SpeechService();
    SpeechService(const SpeechService &) = delete;
    SpeechService &operator=(const SpeechService &) = delete;

    // Returns at once.
    void say(const QString &text, const QLocale &locale);

    struct Queue;

private:
    std::shared_ptr<Queue> _queue;
    QThread *_thread = nullptr;
    QObject *_worker = nullptr; // lives on _thread
    std::chrono::milliseconds _stopLimit;
};

} // namespace brimble
