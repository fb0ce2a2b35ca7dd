/*
 * In-memory doubles for preferences, audio, system UI and navigation, which record what they are
 * asked and let a test inject failures. QCoro tasks start at the call, so records and state change
 * before anyone awaits them, and an exception thrown in a coroutine reaches the caller at its
 * co_await. Nearly all the tasks finish at once; a navigator push instead stays suspended until
 * its page is removed from the stack.
 */
#include "Fakes.h"

#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"

namespace brimble::test {

QCoro::Task<std::optional<QString>> FakePreferencesStore::getString(QString key)
{
    // A missing key gives an invalid QVariant, which fails the type check as well. Without that
    // check QVariant would convert, and a stored 5 would read as "5".
    const QVariant value = values.value(key);
    if (value.typeId() != QMetaType::QString)
        co_return std::nullopt;
    co_return value.toString();
}

QCoro::Task<std::optional<qint64>> FakePreferencesStore::getInt(QString key)
{
    const QVariant value = values.value(key);
    // Only a 64-bit integer matches. A test that fills values directly must store a qint64, as a
    // plain int reads as absent.
    if (value.typeId() != QMetaType::LongLong)
        co_return std::nullopt;
    co_return value.toLongLong();
}

void FakePreferencesStore::_write()
{
    // Throws before counting, so writes holds successful writes only. With writesBeforeFailure at
    // 2, the writes made at counts 0 and 1 pass, and the third and later ones throw because the
    // count stays at 2.
    if (failWrites || (writesBeforeFailure >= 0 && writes >= writesBeforeFailure))
        throw PreferencesError(QStringLiteral("write refused"));
    ++writes;
}

QCoro::Task<> FakePreferencesStore::setString(QString key, QString value)
{
    // Must come before the insert, so that a refused write leaves the old value in place.
    _write();
    values.insert(key, value);
    co_return;
}

QCoro::Task<> FakePreferencesStore::setInt(QString key, qint64 value)
{
    _write();
    values.insert(key, QVariant::fromValue<qint64>(value));
    co_return;
}

QCoro::Task<> FakePreferencesStore::setValues(QMap<QString, PreferenceValue> batch)
{
    // The whole batch counts as one write, and it is refused before the first insert, so it is
    // stored entirely or not at all.
    _write();
    for (auto it = batch.cbegin(); it != batch.cend(); ++it) {
        if (const QString *text = std::get_if<QString>(&it.value()))
            values.insert(it.key(), *text);
        else
            values.insert(it.key(), QVariant::fromValue<qint64>(std::get<qint64>(it.value())));
    }
    co_return;
}

QCoro::Task<> FakePreferencesStore::remove(QString key)
{
    // Does not go through _write, so a removal is neither counted nor refused.
    values.remove(key);
    co_return;
}

FakeAudioPlayer::FakeAudioPlayer(QString name, std::shared_ptr<QStringList> log)
    : name(std::move(name)), log(std::move(log))
{
}

void FakeAudioPlayer::record(const QString &call)
{
    // The first word is the method name: "setVolume 0.5" is matched in failNext as "setVolume",
    // whatever the volume.
    const QString method = call.section(u' ', 0, 0);
    // Logged before either throw, so failed attempts appear in the log too.
    log->append(name + u' ' + call);
    if (missingService)
        throw MissingPluginException(QStringLiteral("No audio service"));
    // Takes out one entry per failure; listing a name twice makes two calls fail. A missing
    // service throws earlier and leaves the entry unused.
    if (failNext.removeOne(method))
        throw PlatformException(QStringLiteral("AudioPlayerError"), QStringLiteral("%1 failed").arg(method));
}

QCoro::Task<> FakeAudioPlayer::setAudioContext()
{
    record(QStringLiteral("setAudioContext"));
    co_return;
}

QCoro::Task<> FakeAudioPlayer::setReleaseMode(ReleaseMode m)
{
    // Here and in the methods below, record comes before the state changes, so a call that throws
    // leaves the fields as they were.
    record(m == ReleaseMode::Loop ? QStringLiteral("setReleaseMode loop")
                                  : QStringLiteral("setReleaseMode stop"));
    mode = m;
    co_return;
}

QCoro::Task<> FakeAudioPlayer::setVolume(double v)
{
    record(QStringLiteral("setVolume %1").arg(v));
    volume = v;
    co_return;
}

QCoro::Task<> FakeAudioPlayer::playAsset(QString fileName, double v)
{
    record(QStringLiteral("playAsset %1 %2").arg(fileName).arg(v));
    source = fileName;
    volume = v;
    playing = true;
    co_return;
}

QCoro::Task<> FakeAudioPlayer::playFile(QString path, double v)
{
    record(QStringLiteral("playFile %1 %2").arg(path).arg(v));
    source = path;
    volume = v;
    playing = true;
    co_return;
}

QCoro::Task<> FakeAudioPlayer::pause()
{
    record(QStringLiteral("pause"));
    playing = false;
    co_return;
}

QCoro::Task<> FakeAudioPlayer::stop()
{
    record(QStringLiteral("stop"));
    playing = false;
    co_return;
}

QCoro::Task<> FakeAudioPlayer::release()
{
    record(QStringLiteral("release"));
    playing = false;
    co_return;
}

QCoro::Task<> FakeAudioPlayer::dispose()
{
    // Writes to the log directly instead of through record, so disposing succeeds even with
    // missingService or failNext set.
    log->append(name + QStringLiteral(" dispose"));
    playing = false;
    disposed = true;
    co_return;
}

void FakeAudioFactory::install()
{
    // The lambda holds a bare this, so the factory object must stay alive and in place for as long
    // as players may be requested.
    PlatformServices::instance().setAudioPlayerFactory([this]() -> std::unique_ptr<AudioPlayer> {
        // The size is read before the player is added, so the first is player0. Entries of
        // destroyed players stay as null pointers, so numbers are not reused.
        auto player = std::make_unique<FakeAudioPlayer>(QStringLiteral("player%1").arg(players.size()), log);
        players.emplace_back(player.get());
        return player;
    });
}

QCoro::Task<> FakeSystemUi::setPreferredOrientationsLandscape()
{
    calls << QStringLiteral("orientations landscape");
    co_return;
}

QCoro::Task<> FakeSystemUi::setImmersiveSticky()
{
    calls << QStringLiteral("immersive");
    ++immersiveCalls;
    co_return;
}

QCoro::Task<> FakeSystemUi::setTransparentOverlayStyle()
{
    calls << QStringLiteral("overlay");
    co_return;
}

QCoro::Task<> FakeSystemUi::requestAppExit()
{
    calls << QStringLiteral("exit");
    co_return;
}

QCoro::Task<> FakeNavigator::push(PageRoute route)
{
    events << QStringLiteral("push ") + route.page;
    // A DialogHandle serves here as the signal that the page has gone; closing it lets the push
    // complete.
    auto removed = std::make_shared<DialogHandle>();
    // The entry goes in before the wait, so a test sees the page as soon as push is called. The
    // coroutine keeps its own share of the handle, which outlives the entry.
    stack.push_back({std::move(route), removed});
    co_await removed->result();
}

void FakeNavigator::replace(PageRoute route)
{
    events << QStringLiteral("replace ") + route.page;
    auto removed = std::make_shared<DialogHandle>();
    if (!stack.empty()) {
        // The handle is copied out because pop_back destroys the entry. The page leaves the stack
        // before close, so code resumed by the close does not find it there.
        auto old = stack.back().removed;
        stack.pop_back();
        old->close();
    }
    stack.push_back({std::move(route), removed});
}

void FakeNavigator::popUntilFirst()
{
    events << QStringLiteral("popUntilFirst");
    // Closes from the top down: with pages a, b and c, first c, then b, and a stays. The size is
    // read afresh in each round.
    while (stack.size() > 1) {
        auto removed = stack.back().removed;
        stack.pop_back();
        removed->close();
    }
}

void FakeNavigator::pop()
{
    events << QStringLiteral("pop");
    // The last page stays, as does its pending push, though the request has already been noted in
    // events.
    if (stack.size() <= 1)
        return;
    auto removed = stack.back().removed;
    stack.pop_back();
    removed->close();
}

std::shared_ptr<DialogHandle> FakeNavigator::showDialog(DialogRoute route)
{
    events << QStringLiteral("dialog ") + route.component;
    auto handle = std::make_shared<DialogHandle>();
    // The test and the caller share the handle, so either can close the dialog. Closing does not
    // take the entry out, so the list keeps every dialog shown, in order.
    dialogs.emplace_back(std::move(route), handle);
    return handle;
}

void FakeNavigator::showMessageBar(MessageBar bar)
{
    events << QStringLiteral("message ") + bar.text;
    messages.push_back(std::move(bar));
}

QStringList FakeNavigator::pageNames() const
{
    QStringList names;
    for (const auto &entry : stack)
        names << entry.route.page;
    return names;
}

} // namespace brimble::test
