#include "SpeechService.h"

#include "base/Logging.h"

#include <QPointer>
#include <QTextToSpeech>
#include <QThread>

#include <stdexcept>

namespace brimble {

namespace {

class QtSpeechBackend final : public SpeechBackend {
public:
    void speak(const QString &text, const QLocale &locale) override
    {
        if (!_engine)
            _engine = std::make_unique<QTextToSpeech>();
        if (_engine->state() == QTextToSpeech::Error) {
            // Asked again with the next word: the service may be back by then.
            _engine.reset();
            throw std::runtime_error("the speech service is not available");
        }
        const QList<QLocale> locales = _engine->availableLocales();
        const auto voice = std::find_if(locales.begin(), locales.end(), [&](const QLocale &available) {
            return available.language() == locale.language();
        });
        if (voice == locales.end())
            throw std::runtime_error(QStringLiteral("no voice for %1 is installed")
                                         .arg(QLocale::languageToString(locale.language()))
                                         .toStdString());
        if (_engine->locale() != *voice)
            _engine->setLocale(*voice);
        _engine->say(text);
        if (_engine->state() == QTextToSpeech::Error) {
            _engine.reset();
            throw std::runtime_error("the speech service failed");
        }
    }

private:
    std::unique_ptr<QTextToSpeech> _engine;
};

// Speaks the waiting word on the speech thread; the engine lives and dies there.
class SpeechWorker final : public QObject {
public:
    explicit SpeechWorker(std::shared_ptr<SpeechService::Queue> queue) : _queue(std::move(queue)) {}
    void drain();

private:
    void speakOne(const QString &text, const QLocale &locale);

    std::shared_ptr<SpeechService::Queue> _queue;
    std::unique_ptr<SpeechBackend> _backend;
    bool _failing = false;
};
} // namespace

std::unique_ptr<SpeechBackend> createQtSpeechBackend()
{
    return std::make_unique<QtSpeechBackend>();
}

// Shared by the caller's side and the speech thread, which may outlive the service.
// The one waiting word changes hands by atomic exchange, so neither side ever waits
// for the other.
struct SpeechService::Queue {
    struct Word {
        QString text;
        QLocale locale;
    };
    SpeechBackendFactory factory;
    std::atomic<Word *> waiting{nullptr};
    std::atomic<bool> wakePosted{false};
    std::atomic<bool> stopping{false};

    ~Queue() { delete waiting.exchange(nullptr); }
};

void SpeechWorker::drain()
{
    _queue->wakePosted = false;
    while (!_queue->stopping) {
        std::unique_ptr<SpeechService::Queue::Word> word(_queue->waiting.exchange(nullptr));
        if (!word)
            return;
        speakOne(word->text, word->locale);
    }
}

void SpeechWorker::speakOne(const QString &text, const QLocale &locale)
{
    try {
        if (!_backend)
            _backend = _queue->factory();
        _backend->speak(text, locale);
        _failing = false;
    } catch (const std::exception &e) {
        // Once per outage, not once per word.
        if (!_failing)
            qCWarning(lcAudio).noquote() << "Speech is unavailable:" << e.what();
        _failing = true;
    }
}

SpeechService::SpeechService(SpeechBackendFactory factory, std::chrono::milliseconds stopLimit)
    : _queue(std::make_shared<Queue>()), _stopLimit(stopLimit)
{
    _queue->factory = std::move(factory);
    _thread = new QThread();
    _thread->setObjectName(QStringLiteral("brimble-speech"));
    auto *worker = new SpeechWorker(_queue);
    worker->moveToThread(_thread);
    // The engine is destroyed on its own thread when the thread ends.
    QObject::connect(_thread, &QThread::finished, worker, &QObject::deleteLater);
    _thread->start(QThread::LowPriority);
    _worker = worker;
}

SpeechService::~SpeechService()
{
    _queue->stopping = true;
    _thread->quit();
    if (_thread->wait(QDeadlineTimer(_stopLimit))) {
        delete _thread;
        return;
    }
    qCWarning(lcAudio) << "The speech service does not answer; leaving it behind";
    // Deleted once it ends, if the event loop still runs then; otherwise it goes with the process.
    QObject::connect(_thread, &QThread::finished, _thread, &QObject::deleteLater);
}

void SpeechService::say(const QString &text, const QLocale &locale)
{
    delete _queue->waiting.exchange(new Queue::Word{text, locale});
    if (!_queue->wakePosted.exchange(true)) {
        auto *worker = static_cast<SpeechWorker *>(_worker);
        QMetaObject::invokeMethod(
            worker, [worker] { worker->drain(); }, Qt::QueuedConnection);
    }
}

} // namespace brimble
