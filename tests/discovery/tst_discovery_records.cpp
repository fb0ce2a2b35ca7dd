// What a resolved DNS-SD service becomes: the server's address from the resolved
// address, port and TXT "path", and its serial from TXT "serial"; odd values refused.

#include "discovery/DiscoveryRecords.h"

#include <QTest>

using namespace brimble;

// Feeds hand-written service records to discoveredServer, then checks that the TXT entries made by
// announcementTxt are read back by the same function.
class DiscoveryRecordsTest : public QObject {
    Q_OBJECT
private slots:
    void resolvedService_data();
    void resolvedService();
    void announcementReadsBack();
};

// A row with an empty url expects the whole service to be refused. A row with a url and serial -1
// expects a server without a serial, so a bad path and a bad serial have different results.
void DiscoveryRecordsTest::resolvedService_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QList<QByteArray>>("txt");
    QTest::addColumn<QString>("url");   // empty: refused
    QTest::addColumn<qint64>("serial"); // -1: none

    using Txt = QList<QByteArray>;
    const QString v4 = QStringLiteral("192.168.1.5");
    const QString base = QStringLiteral("http://192.168.1.5:8787/");
    QTest::newRow("no TXT: path /") << v4 << 8787 << Txt{} << base << qint64(-1);
    QTest::newRow("path gets its slash")
        << v4 << 8787 << Txt{"path=/brimble"} << base + "brimble/" << qint64(-1);
    QTest::newRow("path with slash") << v4 << 8787 << Txt{"path=/a/b/"} << base + "a/b/" << qint64(-1);
    QTest::newRow("keys in any case")
        << v4 << 8787 << Txt{"PATH=/x", "Serial=12"} << base + "x/" << qint64(12);
    // With /a before /b the result ends in a/, so a later duplicate must not overwrite the first
    // value.
    QTest::newRow("first of a key counts")
        << v4 << 8787 << Txt{"path=/a", "path=/b"} << base + "a/" << qint64(-1);
    QTest::newRow("signed") << v4 << 8787 << Txt{"path=/", "serial=1700000000"} << base << qint64(1700000000);
    // A path entry that is present but unusable refuses the service; only a missing entry falls
    // back to /, as in the first row.
    QTest::newRow("relative path") << v4 << 8787 << Txt{"path=brimble"} << QString() << qint64(-1);
    QTest::newRow("empty path") << v4 << 8787 << Txt{"path="} << QString() << qint64(-1);
    QTest::newRow("path without value") << v4 << 8787 << Txt{"path"} << QString() << qint64(-1);
    QTest::newRow("dot segment") << v4 << 8787 << Txt{"path=/a/../b"} << QString() << qint64(-1);
    QTest::newRow("another host") << v4 << 8787 << Txt{"path=//evil.example/"} << QString() << qint64(-1);
    QTest::newRow("query") << v4 << 8787 << Txt{"path=/a?x=1"} << QString() << qint64(-1);
    QTest::newRow("fragment") << v4 << 8787 << Txt{"path=/a#x"} << QString() << qint64(-1);
    QTest::newRow("escape") << v4 << 8787 << Txt{"path=/a%2e%2e"} << QString() << qint64(-1);
    QTest::newRow("user part") << v4 << 8787 << Txt{"path=/@evil"} << QString() << qint64(-1);
    QTest::newRow("backslash") << v4 << 8787 << Txt{"path=/a\\b"} << QString() << qint64(-1);
    // A serial that does not parse costs only the serial: the server is still accepted at its base
    // address.
    QTest::newRow("serial with letters") << v4 << 8787 << Txt{"serial=12a"} << base << qint64(-1);
    QTest::newRow("negative serial") << v4 << 8787 << Txt{"serial=-1"} << base << qint64(-1);
    // The largest qint64 is 9223372036854775807, so this value must count as no serial instead of
    // wrapping round.
    QTest::newRow("serial past qint64")
        << v4 << 8787 << Txt{"serial=9999999999999999999"} << base << qint64(-1);
    QTest::newRow("serial with space") << v4 << 8787 << Txt{"serial= 5"} << base << qint64(-1);
    QTest::newRow("empty serial") << v4 << 8787 << Txt{"serial="} << base << qint64(-1);
    // The entry is 6 + 300 = 306 bytes long. It is skipped as if it were absent, so the path is /
    // and the service is not refused.
    QTest::newRow("entry past 255 bytes ignored")
        << v4 << 8787 << Txt{"path=/" + QByteArray(300, 'a')} << base << qint64(-1);
    // Forty fillers make the path the 41st entry, past the limit of 32, so it is not read and the
    // base address stays.
    Txt many(40, "x=1");
    many.append("path=/late");
    QTest::newRow("entries past 32 ignored") << v4 << 8787 << many << base << qint64(-1);
    // An IPv6 address needs square brackets in a URL, or its colons would run into the port's.
    QTest::newRow("IPv6") << QStringLiteral("2001:db8::1") << 80 << Txt{"path=/p"}
                          << QStringLiteral("http://[2001:db8::1]:80/p/") << qint64(-1);
    // A link-local address means nothing without its interface; both the bare form and the one
    // with a scope are refused.
    QTest::newRow("IPv6 link-local") << QStringLiteral("fe80::1") << 80 << Txt{} << QString() << qint64(-1);
    QTest::newRow("scoped IPv6") << QStringLiteral("fe80::1%eth0") << 80 << Txt{} << QString() << qint64(-1);
    QTest::newRow("host name") << QStringLiteral("school.local") << 80 << Txt{} << QString() << qint64(-1);
    QTest::newRow("no address") << QString() << 80 << Txt{} << QString() << qint64(-1);
    // This row and the next lie on either side of the valid range, 1 to 65535.
    QTest::newRow("port 0") << v4 << 0 << Txt{} << QString() << qint64(-1);
    QTest::newRow("port past 65535") << v4 << 70000 << Txt{} << QString() << qint64(-1);
}

void DiscoveryRecordsTest::resolvedService()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QList<QByteArray>, txt);
    QFETCH(QString, url);
    QFETCH(qint64, serial);

    const std::optional<DiscoveredServer> server =
        discoveredServer(ResolvedService{QStringLiteral("Room\t4 \u1000"), address, port, txt});
    // The message is evaluated even when the check passes, hence the test of server before baseUrl
    // is read.
    if (url.isEmpty()) {
        QVERIFY2(!server, qPrintable(server ? server->baseUrl.toString() : QString()));
        return;
    }
    QVERIFY(server);
    // The tab and the non-ASCII letter must come through unchanged, since the name is not cleaned
    // on this path.
    QCOMPARE(server->name, QStringLiteral("Room\t4 \u1000"));
    QCOMPARE(server->baseUrl.toString(), url);
    // value_or turns a missing serial into the -1 that the table uses for none.
    QCOMPARE(server->serial.value_or(-1), serial);
}

void DiscoveryRecordsTest::announcementReadsBack()
{
    // No serial, zero and a usual value. Zero is the edge case: it must come back as a serial of 0
    // and not as none, so the optionals are compared directly below.
    for (const std::optional<qint64> serial :
         {std::optional<qint64>(), std::optional<qint64>(0), std::optional<qint64>(1700000000)}) {
        const QList<QByteArray> txt = announcementTxt(QStringLiteral("/"), serial);
        const std::optional<DiscoveredServer> server =
            discoveredServer(ResolvedService{QStringLiteral("n"), QStringLiteral("10.0.0.2"), 8787, txt});
        QVERIFY(server);
        QCOMPARE(server->baseUrl.toString(), QStringLiteral("http://10.0.0.2:8787/"));
        QCOMPARE(server->serial, serial);
    }
}

QTEST_GUILESS_MAIN(DiscoveryRecordsTest)
#include "tst_discovery_records.moc"
