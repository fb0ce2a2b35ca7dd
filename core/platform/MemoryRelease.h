#pragma once

namespace brimble {

// Gives the memory that the process has freed back to the system, where the platform's
// allocator would otherwise keep it for later (glibc keeps freed heap pages). The app
// asks for it once a screen has gone; without this service nothing happens.
class MemoryRelease {
public:
    virtual ~MemoryRelease() = default;
    // Runs on the GUI thread; bounded by the size of the free heap, a few milliseconds.
    virtual void releaseFreedMemory() = 0;
};

} // namespace brimble
