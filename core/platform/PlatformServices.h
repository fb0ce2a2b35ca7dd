#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <typeindex>
#include <vector>

#include "AudioPlayer.h"
#include "MethodChannel.h"

namespace brimble {

class PreferencesStore;
class SystemUi;
class Navigator;

// The registry that the host fills at start-up with the native side of every
// platform service (the "plugin registration"), and that tests fill with fakes.
// The app library only ever reaches the platform through it.
class PlatformServices {
public:
    static PlatformServices &instance();

    // Services are looked up by their interface type.
    template <typename T> void set(std::shared_ptr<T> service)
    {
        _services[std::type_index(typeid(T))] = std::move(service);
    }
    template <typename T> T *find() const
    {
        auto it = _services.find(std::type_index(typeid(T)));
        return it == _services.end() ? nullptr : static_cast<T *>(it->second.get());
    }
    // Throws MissingPluginException when nobody registered T.
    template <typename T> T &get() const
    {
        if (T *service = find<T>())
            return *service;
        throwMissing(typeid(T).name());
    }

    using AudioPlayerFactory = std::function<std::unique_ptr<AudioPlayer>()>;
    void setAudioPlayerFactory(AudioPlayerFactory factory) { _audioFactory = std::move(factory); }
    // A new player; without an audio service, a player whose every call fails
    // with MissingPluginException.
    std::unique_ptr<AudioPlayer> createAudioPlayer() const;

    // The app's own channel "brimble_education/app" (no handler unless the host adds one).
    MethodChannel &appChannel() { return _appChannel; }

    // Forgets everything (tests).
    void reset();

private:
    [[noreturn]] static void throwMissing(const char *typeName);

    std::map<std::type_index, std::shared_ptr<void>> _services;
    AudioPlayerFactory _audioFactory;
    MethodChannel _appChannel{QString::fromLatin1(kAppChannelName)};
};

} // namespace brimble
