// A core file that reaches for a GUI module: the core include check must refuse it.
#include <QtCore/QString>
#include <QtGui/QColor>
