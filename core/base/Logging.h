#pragma once

#include <QLoggingCategory>

namespace brimble {

// Diagnostics, by subject. They go to stderr through Qt's message handler and are
// switched with QT_LOGGING_RULES (for example "brimble.routes.debug=true" or
// "brimble.web.info=false"); debug lines are off by default, the rest on. Lines whose
// wording others rely on (the debug log of DebugLog.h) do not go through these.

// brimble.app: start-up failures and errors that escaped a task nobody awaits.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
// brimble.packs: why a pack could not be made ready, why the manifest could not be
// fetched while the stored copy serves, and updates that failed while the installed
// version stays in use (warnings, on by default: adults starting the app from a
// terminal read them).
Q_DECLARE_LOGGING_CATEGORY(lcPacks)
// brimble.web: the pages' own console lines and refused navigations.
Q_DECLARE_LOGGING_CATEGORY(lcWeb)
// brimble.audio: speech that is unavailable or does not answer.
Q_DECLARE_LOGGING_CATEGORY(lcAudio)
// brimble.routes: screen changes (debug, off by default; BRIMBLE_TRACE_ROUTES=1 turns
// them on too) and screens that cannot be opened.
Q_DECLARE_LOGGING_CATEGORY(lcRoutes)
// brimble.settings: settings files that cannot be read and values that are refused.
Q_DECLARE_LOGGING_CATEGORY(lcSettings)
// brimble.preferences: a preferences file that is damaged (and where it was kept) or
// cannot be read.
Q_DECLARE_LOGGING_CATEGORY(lcPreferences)
// brimble.notices: the notice stream (connections lost and made, notices dropped).
Q_DECLARE_LOGGING_CATEGORY(lcNotices)

} // namespace brimble
