/*
 * Creates the shared client on first use, and again if the application object has destroyed it.
 */
#include "NoticesHttp.h"

#include "base/Http.h"

#include <QCoreApplication>
#include <QPointer>

namespace brimble {

HttpClient &noticesHttpClient()
{
    static QPointer<HttpClient> client;
    if (!client)
        client = new HttpClient(QCoreApplication::instance());
    return *client;
}

} // namespace brimble
