/*
 * Lets a coroutine await a dialog's answer: a closed dialog returns the stored one at once, an
 * open one suspends it until close() emits.
 */
#include "Navigator.h"

#include <QCoroSignal>

namespace brimble {

QCoro::Task<QVariant> DialogHandle::result()
{
    if (!_open)
        co_return _answer;
    QPointer<DialogHandle> self(this);
    const auto answer = co_await qCoro(this, &DialogHandle::closed);
    co_return std::get<0>(std::tuple{answer});
}

void DialogHandle::close(QVariant answer)
{
    if (!_open)
        return;
    _open = false;
    _answer = answer;
    emit closed(answer);
}

} // namespace brimble
