#include "Logging.h"

namespace brimble {

Q_LOGGING_CATEGORY(lcApp, "brimble.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPacks, "brimble.packs", QtInfoMsg)
Q_LOGGING_CATEGORY(lcWeb, "brimble.web", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAudio, "brimble.audio", QtInfoMsg)
// The older switch BRIMBLE_TRACE_ROUTES=1 (scripts use it) sets the default; rules still
// have the last word.
Q_LOGGING_CATEGORY(lcRoutes, "brimble.routes",
                   qEnvironmentVariableIntValue("BRIMBLE_TRACE_ROUTES") == 1 ? QtDebugMsg : QtInfoMsg)
Q_LOGGING_CATEGORY(lcSettings, "brimble.settings", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPreferences, "brimble.preferences", QtInfoMsg)
Q_LOGGING_CATEGORY(lcNotices, "brimble.notices", QtInfoMsg)

} // namespace brimble
