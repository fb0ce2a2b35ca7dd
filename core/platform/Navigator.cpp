#include "Navigator.h"

#include <QCoroSignal>

namespace brimble {

QCoro::Task<QVariant> DialogHandle::result()
{
    if (!_open)
        co_return QVariant(_answer); // a copy: returning the member itself would move it out
    co_return co_await qCoro(this, &DialogHandle::closed);
}

void DialogHandle::close(QVariant answer)
{
    if (!_open)
        return;
    _open = false;
    _answer = answer;
    emit closed(answer);
}

void DialogHandle::fail(const QString &reason)
{
    if (!_open)
        return;
    _failure = reason.isEmpty() ? QStringLiteral("unknown reason") : reason;
    close();
}

} // namespace brimble
