// brimble-packs discover: the content servers announced on the local network.

#include "Commands.h"
#include "Terminal.h"
#include "base/AppSettings.h"
#include "discovery/AvahiServerDiscovery.h"

#include <QLoggingCategory>

namespace brimble::packscli {

namespace {

constexpr std::chrono::seconds kDiscoverTime{3};

// An announced name on one line: its tabs and line breaks (and other control
// characters) as escapes, so that a name can never add a line or a column.
QString oneLine(const QString &text)
{
    // Tab and line break are control characters too, so they are tested before the category to get
    // their short forms. A backslash is doubled so that a name holding a backslash and a "t"
    // cannot be taken for an escaped tab. The width 2 is a minimum: U+001B becomes \x1b, U+200B
    // becomes \x200b.
    QString line;
    for (const QChar c : text) {
        if (c == u'\t')
            line += QStringLiteral("\\t");
        else if (c == u'\n')
            line += QStringLiteral("\\n");
        else if (c == u'\\')
            line += QStringLiteral("\\\\");
        else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            line += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            line += c;
    }
    return line;
}

} // namespace

QCoro::Task<int> runDiscover(Invocation invocation)
{
    if (!settingFlag(kDiscoverServersSetting, true)) {
        writeError(
            QStringLiteral("brimble-packs: looking for content servers is turned off (discover_servers = "
                           "false)"));
        co_return kExitFailure;
    }
    // The reason is said below, once.
    QLoggingCategory::setFilterRules(QStringLiteral("brimble.discovery.info=false"));
    const BrowseOutcome found = co_await AvahiServerDiscovery::browseWithOutcome(kDiscoverTime);
    for (const DiscoveredServer &server : found.servers) {
        // An absent serial becomes an empty text, so the porcelain line keeps its four columns and
        // ends with a tab.
        const QString serial = server.serial ? QString::number(*server.serial) : QString();
        const QString url = server.baseUrl.toString(QUrl::FullyEncoded);
        // Giving arg() all the texts at once fills the places in one pass, so a "%2" inside an
        // announced name is printed as it stands.
        if (invocation.porcelain)
            writeOut(QStringLiteral("server\t%1\t%2\t%3\n").arg(oneLine(server.name), url, serial));
        else
            writeOut(QStringLiteral("%1\n  %2  %3\n")
                         .arg(oneLine(server.name), url,
                              serial.isEmpty() ? QStringLiteral("unsigned or no serial")
                                               : QStringLiteral("serial %1").arg(serial)));
    }
    // Servers and a problem can come together: the servers are already printed, and the exit code
    // is a failure only when there are none.
    if (!found.problem.isEmpty()) {
        writeError(QStringLiteral("brimble-packs: cannot look for content servers on the local network: %1")
                       .arg(found.problem));
        co_return found.servers.empty() ? kExitFailure : 0;
    }
    // Finding nothing is not a failure, and porcelain output simply stays empty.
    if (found.servers.empty() && !invocation.porcelain)
        writeOut(QStringLiteral("No content server was found on the local network within %1 seconds.\n")
                     .arg(kDiscoverTime.count()));
    co_return 0;
}

} // namespace brimble::packscli
