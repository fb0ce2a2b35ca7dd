#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace brimble {

// What the program answers before it needs a display: --help and --version print and
// end the program with status 0 (the help text is the one the manual page is made from).
// `arguments` are the program's, its name first. nullopt: neither was asked for.
std::optional<int> answerHelpOrVersion(const QStringList &arguments);

// The program's arguments from main's, before the application object exists.
QStringList programArguments(int argc, char **argv);

// The arguments that are the program's own: those before --webEngineArgs, after which
// come the web engine's switches.
QStringList ownArguments(const QStringList &arguments);

// What decides whether Qt WebEngine's Chromium, which shows the lessons, can run: it
// refuses to run as root (a real or effective user id of 0) unless its sandbox is off.
// The sandbox is off when QTWEBENGINE_DISABLE_SANDBOX is set (to anything) or
// --no-sandbox is among the engine's switches: those of QTWEBENGINE_CHROMIUM_FLAGS when
// that is set, otherwise the program's arguments after --webEngineArgs.
struct WebEngineStart {
    bool root = false;
    bool disableSandboxSet = false;
    std::optional<QString> chromiumFlags; // QTWEBENGINE_CHROMIUM_FLAGS, when set
    QStringList arguments;                // the program's, its name first
};

// This process's.
WebEngineStart currentWebEngineStart(const QStringList &arguments);

// Whether the app must not start: run as root with the web engine's sandbox on. The
// web engine would end the app, or leave a black page, at the first section; and the
// app never turns the sandbox off by itself, since children's pages would then run
// with every right on the machine.
bool refusesToStart(const WebEngineStart &start);

// Why it does not start and what to do, one line for stderr.
QString rootRefusalLine();

// Says why on stderr and, where there is a display, in a small window until it is
// closed; returns the exit status, 1.
int refuseToStart(int &argc, char **argv);

} // namespace brimble
