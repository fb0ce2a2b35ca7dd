// A content server announced on the local network that drips its archives: the manifest
// and its signature come at once, every archive in pieces of DRIP_BYTES every DRIP_MS
// (enough for a stall guard, far too slow for a school's network).
//   drip_server ADDRESS FOLDER NAME DRIP_BYTES DRIP_MS
// FOLDER is a build's output (manifest.json, manifest.json.sig, the archives). Prints
// "Listening on http://ADDRESS:PORT" on stdout, then "announced" on stderr once Avahi has
// the service, and one line per request on stderr: "GET PATH RANGE".

#include "TestHttpServer.h"
#include "discovery/AvahiAnnouncer.h"
#include "discovery/DiscoveryRecords.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>

using brimble::test::HttpReply;
using brimble::test::HttpRequestRecord;
using brimble::test::TestHttpServer;

namespace {

const QString kUpload = QStringLiteral("/resource/brimbleeduction/assets/upload/");

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "drip_server: cannot read %s\n", qPrintable(path));
        std::exit(2);
    }
    return file.readAll();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 6) {
        std::fprintf(stderr, "usage: drip_server ADDRESS FOLDER NAME DRIP_BYTES DRIP_MS\n");
        return 2;
    }
    const QString folder = arguments.at(2);
    TestHttpServer server(arguments.at(1));
    server.route("GET", kUpload + QStringLiteral("manifest.json"),
                 HttpReply::json(readAll(folder + QStringLiteral("/manifest.json"))));
    server.route("GET", kUpload + QStringLiteral("manifest.json.sig"),
                 HttpReply::ok(readAll(folder + QStringLiteral("/manifest.json.sig")), "text/plain"));
    const QStringList archives = QDir(folder).entryList({QStringLiteral("*.zip")}, QDir::Files);
    for (const QString &name : archives) {
        HttpReply drip = HttpReply::file(readAll(folder + u'/' + name), "application/zip");
        drip.pieceSize = arguments.at(4).toLongLong();
        drip.pieceDelay = std::chrono::milliseconds(arguments.at(5).toLongLong());
        server.route("GET", kUpload + name, drip);
    }
    QObject::connect(&server, &TestHttpServer::requestReceived, [](const HttpRequestRecord &request) {
        std::fprintf(stderr, "%s %s %s\n", request.method.constData(), qPrintable(request.path),
                     request.header("Range").isEmpty() ? "-" : request.header("Range").constData());
        std::fflush(stderr);
    });

    brimble::AvahiAnnouncer announcer;
    QObject::connect(&announcer, &brimble::AvahiAnnouncer::established, [](const QString &) {
        std::fprintf(stderr, "announced\n");
        std::fflush(stderr);
    });
    QObject::connect(&announcer, &brimble::AvahiAnnouncer::unavailable, [](const QString &reason) {
        std::fprintf(stderr, "not announced: %s\n", qPrintable(reason));
        std::fflush(stderr);
    });
    announcer.announce(arguments.at(3), server.port(),
                       brimble::announcementTxt(QStringLiteral("/"), std::nullopt));
    std::printf("Listening on %s\n", qPrintable(server.baseAddress()));
    std::fflush(stdout);
    return app.exec();
}
