#pragma once

#include <QCoroTask>
#include <QCoroTimer>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>

namespace brimble {

// Runs a task without anyone awaiting it. An exception that escapes the task is
// reported as an unhandled asynchronous error; the app keeps running.
void spawn(QCoro::Task<> task);

// Writes one unhandled asynchronous error to stderr (category brimble.app).
void reportUnhandledError(std::exception_ptr error);

// A plain description of any error, for logs and for messages shown when an error
// carries no user-facing text of its own.
QString describeError(std::exception_ptr error);

// Completes after the given time of the current clock (see Clock.h), on the
// calling thread's event loop.
QCoro::Task<> delay(std::chrono::milliseconds duration);

} // namespace brimble
