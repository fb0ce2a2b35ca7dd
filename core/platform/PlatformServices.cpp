#include "PlatformServices.h"

#include "PlatformErrors.h"

namespace brimble {

namespace {
// Stands in for a missing audio service: every call fails as a missing plugin would.
class MissingAudioPlayer final : public AudioPlayer {
public:
    QCoro::Task<> setAudioContext() override
    {
        fail();
        // Makes the function a coroutine, so the exception is kept in the task and surfaces at
        // co_await, not at the call.
        co_return;
    }
    QCoro::Task<> setReleaseMode(ReleaseMode) override
    {
        fail();
        co_return;
    }
    QCoro::Task<> setVolume(double) override
    {
        fail();
        co_return;
    }
    QCoro::Task<> playAsset(QString, double) override
    {
        fail();
        co_return;
    }
    QCoro::Task<> playFile(QString, double) override
    {
        fail();
        co_return;
    }
    QCoro::Task<> pause() override
    {
        fail();
        co_return;
    }
    QCoro::Task<> stop() override
    {
        fail();
        co_return;
    }
    QCoro::Task<> release() override
    {
        fail();
        co_return;
    }
    // Succeeds so that disposePlayer() can await it without an exception.
    QCoro::Task<> dispose() override { co_return; }

private:
    [[noreturn]] static void fail() { throw MissingPluginException(QStringLiteral("No audio service")); }
};
} // namespace

PlatformServices &PlatformServices::instance()
{
    static PlatformServices services;
    return services;
}

std::unique_ptr<AudioPlayer> PlatformServices::createAudioPlayer() const
{
    if (_audioFactory)
        return _audioFactory();
    return std::make_unique<MissingAudioPlayer>();
}

void PlatformServices::reset()
{
    // Pointers from find() and get() own nothing; one kept past this dangles unless the service is
    // also owned elsewhere.
    _services.clear();
    _audioFactory = nullptr;
    _appChannel.setMethodCallHandler(nullptr);
}

void PlatformServices::throwMissing(const char *typeName)
{
    // The typeid name is implementation-defined; GCC and Clang give a mangled one.
    throw MissingPluginException(
        QStringLiteral("No platform service registered for %1").arg(QLatin1String(typeName)));
}

} // namespace brimble
