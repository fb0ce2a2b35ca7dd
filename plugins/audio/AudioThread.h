#pragma once

#include <chrono>

class QObject;

namespace brimble {

// The one thread on which every audio player talks to the audio service, so that the
// GUI thread never waits for it: creating the first player probes the sound devices
// (up to a second), a hung sound server blocks every call, and on a fresh account
// GStreamer rebuilds its plugin registry the first time it starts (a second or more).

// Starts the audio thread once per process; its first work is starting the media
// framework and loading Qt Multimedia at the lowest priority (GStreamer rebuilds its
// plugin registry on a fresh account, a second or more), before any player's work.
void startAudioThread();

// The object on the audio thread that work for it is posted to (queued calls run in
// the order they were posted). Starts the thread when it is not running yet.
QObject *audioThreadContext();

// Ends the audio thread after the work posted so far, waiting at most `limit`. Returns
// false when the thread is stuck in the audio service: it is then left behind and goes
// away with the process.
bool stopAudioThread(std::chrono::milliseconds limit);

} // namespace brimble
