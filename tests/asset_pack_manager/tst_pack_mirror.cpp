// brimble-packs mirror and build --media, run as the program itself: links planted in
// the mirror's folder, two mirrors at once, bit rot, names that could collide, media.

#include "MediaIndex.h"
#include "PackFixtures.h"
#include "TestHttpServer.h"
#include "TestSupport.h"
#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/PackDownload.h"
#include "base/Http.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

using namespace brimble;
using test::HttpReply;
using namespace std::chrono_literals;
using Tree = QMap<QString, QByteArray>;

namespace {

// Both folders are used twice: as the beginning of a route on the test server and, appended to the
// stick's path, as folders on disk. The stick therefore has the server's layout, which lets it be
// passed to --server later.
const QString kUploadFolder = QStringLiteral("/resource/brimbleeduction/assets/upload/");
const QString kMediaFolder = QStringLiteral("/resource/brimbleeduction/assets/media/");

// The exit code of -1 stands for a program that crashed or has not run; it cannot be mistaken for
// the 1 that the tests expect when the program refuses something.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

std::unique_ptr<QProcess> startPacks(const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    // The environment is read at each start, so a variable a test sets with qputenv() reaches the
    // next program it runs.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A content server set in the environment of whoever runs the tests must not reach the
    // program, which is to use the address on its command line.
    env.remove(QStringLiteral("BRIMBLE_CONTENT_SERVER"));
    process->setProcessEnvironment(env);
    // BRIMBLE_PACKS_PROGRAM has to be defined as a string literal by the build, or this does not
    // compile.
    process->start(QStringLiteral(BRIMBLE_PACKS_PROGRAM), arguments);
    if (!process->waitForStarted())
        qFatal("cannot start brimble-packs");
    return process;
}

// Waits without blocking the event loop, which serves the test server.
Run finish(QProcess &process)
{
    test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 120000);
    // The exit code has a meaning only after a normal exit, so a crash is turned into -1. The
    // output is read after the end, when all of it has been collected.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

Run runPacks(const QStringList &arguments)
{
    // The process is a temporary that lives until the end of the whole expression, so it is still
    // there while finish() waits for it.
    return finish(*startPacks(arguments));
}

// JSON written with single quotes, which read more easily inside C++ strings.
QByteArray json(const char *text)
{
    // Every single quote is replaced, so the text cannot contain an apostrophe. An escaped one
    // turns into an escaped double quote: \'v\' becomes \"v\" inside a JSON string.
    return QByteArray(text).replace('\'', '"');
}

// A file that is missing looks the same as an empty one. Where that difference matters, the tests
// ask QFileInfo or compare with content that is not empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Packs and media built from sources, served by a scripted server in the content
// server's layout, and a stick to mirror them to.
struct Classroom {
    // Declared first, so it is in place before the constructor runs the program for the first
    // time, and is taken down last.
    test::IsolatedHome home;
    QTemporaryDir dir;
    // These paths are built from dir, and members are initialised in the order they are declared,
    // so dir has to stay above them.
    QString source = dir.path() + QStringLiteral("/source");
    QString built = dir.path() + QStringLiteral("/built");
    QString mediaSource = dir.path() + QStringLiteral("/media");
    // Just a path: the constructor makes no folder there, so the first mirror starts from nothing
    // and creates what it needs.
    QString stick = dir.path() + QStringLiteral("/stick");
    QString upload = stick + kUploadFolder;
    QString media = stick + kMediaFolder;
    test::TestHttpServer server;

    // The pack versions show up in the archive names, as in songs-2.zip, and in the output lines,
    // so tests that name them have to change together with packs.json.
    Classroom()
    {
        test::writeFile(source + QStringLiteral("/shared_assets/index.html"), "shared");
        test::writeFile(source + QStringLiteral("/shared_assets/bg.gif"), "GIF89a");
        test::writeFile(source + QStringLiteral("/songs/index.html"), "songs");
        test::writeFile(source + QStringLiteral("/packs.json"),
                        R"({"packs": {"shared_assets": {"version": 1}, )"
                        R"("songs": {"version": 2, "dependencies": ["shared_assets"]}}})");
        // Large enough, at 307200 bytes, for a transfer to be broken off after 102400 and
        // continued later.
        test::writeFile(mediaSource + QStringLiteral("/song-twinkle.mp4"), QByteArray(300 * 1024, 't'));
        test::writeFile(mediaSource + QStringLiteral("/song-twinkle.jpg"), "JPEG twinkle");
        test::writeFile(mediaSource + QStringLiteral("/stories/seed.mp4"), "seed video");
        test::writeFile(mediaSource + QStringLiteral("/.hidden"), "not media");
        build();
    }

    // The program writes the archives and the manifest to the built folder, and media.json into
    // the media source itself. The routes are renewed afterwards, so a test can change the sources
    // and call this again.
    void build()
    {
        const Run run =
            runPacks({QStringLiteral("build"), QStringLiteral("--media"), mediaSource, source, built});
        if (run.exitCode != 0)
            qFatal("build failed: %s", qPrintable(run.err));
        serve();
    }

    // Routes are added or replaced here but not taken away, so a file deleted from a source is
    // still answered until removeRoute() is called. A test that runs the build command directly
    // has to call this itself.
    void serve()
    {
        for (const QString &name : test::listNames(built))
            server.route("GET", kUploadFolder + name,
                         HttpReply::file(readFile(built + u'/' + name), "application/zip"));
        // Hidden files are routed as well, so when .hidden does not reach the stick, that is
        // because the index leaves it out and not because the server lacks it. The index,
        // media.json, is found and routed in the same way.
        QDirIterator it(mediaSource, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            server.route("GET", kMediaFolder + QDir(mediaSource).relativeFilePath(path),
                         HttpReply::file(readFile(path), "video/mp4"));
        }
    }

    // The server goes before the command, extra options after it, and the stick comes last.
    QStringList mirrorArguments(const QStringList &extra = {}) const
    {
        return QStringList{QStringLiteral("--server"), server.baseAddress(), QStringLiteral("mirror")} +
               extra + QStringList{stick};
    }

    Run mirror(const QStringList &extra = {}) { return runPacks(mirrorArguments(extra)); }

    // Every archive and media file on the stick has the digest its index names.
    bool stickIsCorrect() const
    {
        // Parsing with exceptions turned off gives a discarded value for bad or empty input. That
        // value is not an object, so a missing manifest makes the answer false.
        const auto manifest = nlohmann::json::parse(
            readFile(upload + QStringLiteral("manifest.json")).toStdString(), nullptr, false);
        if (!manifest.is_object() || manifest["packs"].size() != 2)
            return false;
        for (const auto &[id, pack] : manifest["packs"].items()) {
            // The address of a pack is relative to the manifest, so on the stick the archive lies
            // in the same upload folder. A missing archive reads as empty and its digest does not
            // match.
            const QByteArray bytes =
                readFile(upload + QString::fromStdString(pack["url"].get<std::string>()));
            if (test::sha256Hex(bytes) != QString::fromStdString(pack["sha256"].get<std::string>()))
                return false;
        }
        // An index that is refused throws here instead of giving an empty list, so a broken index
        // does not pass for a stick without media.
        const QList<MediaFile> files = parseMediaIndex(readFile(media + QStringLiteral("media.json")));
        for (const MediaFile &file : files) {
            if (test::sha256Hex(readFile(media + file.path)) != file.sha256)
                return false;
        }
        // Counts the three fixtures: the two twinkle files and stories/seed.mp4. A shorter index
        // whose files are all correct is therefore still not accepted.
        return files.size() == 3;
    }
};

// Changes one byte of a file and gives it back its size and times, as bit rot does.
void rot(const QString &path)
{
    // The times are taken before the file is opened, as reading and writing would change them.
    struct stat before;
    QVERIFY(::stat(QFile::encodeName(path).constData(), &before) == 0);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(file.size() / 2));
    char byte = 0;
    QVERIFY(file.getChar(&byte));
    // Reading the byte moved the position one further, so it is set back to write over the same
    // byte.
    QVERIFY(file.seek(file.size() / 2));
    // XOR with a value that is not zero changes any byte, so the damage is certain whatever the
    // file holds.
    QVERIFY(file.putChar(char(byte ^ 0x5a)));
    // Closed before the times are set: bytes still in the buffer are written on closing, and that
    // would give the file a new modification time.
    file.close();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
}

} // namespace

class TestPackMirror : public QObject {
    Q_OBJECT
private slots:
    void mirrorsPacksAndMedia()
    {
        Classroom room;
        const Run run = room.mirror();
        QCOMPARE(run.exitCode, 0);
        // Only the lines with results are compared, in their order: packs first, then media sorted
        // by path. The fields are separated by tabs and the last one tells what was done.
        QCOMPARE(run.out.split(u'\n').filter(QRegularExpression(QStringLiteral("^(mirrored|media)\t"))),
                 (QStringList{"mirrored\tshared_assets\t1\tfetched", "mirrored\tsongs\t2\tfetched",
                              "media\tsong-twinkle.jpg\tfetched", "media\tsong-twinkle.mp4\tfetched",
                              "media\tstories/seed.mp4\tfetched"}));
        QVERIFY(room.stickIsCorrect());
        QCOMPARE(test::listNames(room.media),
                 (QStringList{"media.json", "song-twinkle.jpg", "song-twinkle.mp4", "stories"}));
        // The builder's index lists neither dot files nor itself, sorted.
        const QList<MediaFile> built =
            parseMediaIndex(readFile(room.mediaSource + QStringLiteral("/media.json")));
        QCOMPARE(built.size(), 3);
        // The picture comes before the video of the same name, because "jpg" sorts before "mp4".
        QCOMPARE(built.first().path, QStringLiteral("song-twinkle.jpg"));
        QCOMPARE(built.first().sha256, test::sha256Hex("JPEG twinkle"));

        // Again: everything is read back, nothing fetched.
        room.server.clearRequests();
        const Run again = room.mirror();
        QCOMPARE(again.exitCode, 0);
        QVERIFY2(!again.out.contains(QStringLiteral("fetched")), qPrintable(again.out));
        // Five lines: two packs and three media files.
        QCOMPARE(again.out.count(QStringLiteral("\tunchanged\n")), 5);
        QCOMPARE(room.server.requests().size(), 3); // the manifest, its signature and the media index

        // --no-media leaves the media alone and never asks for them.
        room.server.clearRequests();
        const Run packsOnly = room.mirror({QStringLiteral("--no-media")});
        QCOMPARE(packsOnly.exitCode, 0);
        QVERIFY(!packsOnly.out.contains(QStringLiteral("media\t")));
        QCOMPARE(room.server.requests().size(), 2); // the manifest and its signature
        // The four names from the first mirror are still there, so leaving the media alone also
        // means not deleting them.
        QCOMPARE(test::listNames(room.media).size(), 4);
        QTemporaryDir packsStick;
        // Here --no-media stands before the command, while mirror() puts it after; the program
        // takes both.
        QCOMPARE(runPacks({QStringLiteral("--server"), room.server.baseAddress(),
                           QStringLiteral("--no-media"), QStringLiteral("mirror"), packsStick.path()})
                     .exitCode,
                 0);
        QVERIFY(!QFileInfo::exists(packsStick.path() + kMediaFolder));

        // A file the index drops goes, if the mirror wrote it; a teacher's own file stays.
        test::writeFile(room.media + QStringLiteral("notes.txt"), "the teacher's");
        // Removed from the source and then built again, so the new index no longer lists it. Its
        // route on the server remains, which shows that the index decides what the stick keeps.
        QVERIFY(QFile::remove(room.mediaSource + QStringLiteral("/song-twinkle.jpg")));
        room.build();
        QCOMPARE(room.mirror().exitCode, 0);
        QVERIFY(!QFileInfo::exists(room.media + QStringLiteral("song-twinkle.jpg")));
        QCOMPARE(readFile(room.media + QStringLiteral("notes.txt")), QByteArray("the teacher's"));

        // The stick serves as the content server: the packs install from it.
        const Run ensure = runPacks(
            {QStringLiteral("--server"), room.stick, QStringLiteral("ensure"), QStringLiteral("songs")});
        // The path of a folder is accepted by --server in the place of an address.
        QVERIFY2(ensure.exitCode == 0, qPrintable(ensure.err));
    }

    // A signed manifest travels byte for byte with its signature, its archives beside it;
    // a machine that trusts the publisher's key installs from the stick, and a changed
    // byte there is refused.
    void signedManifestIsCopiedAsItIs()
    {
        Classroom room;
        const QString key = room.dir.path() + QStringLiteral("/publisher.pem");
        const Run keygen = runPacks({QStringLiteral("--porcelain"), QStringLiteral("keygen"), key});
        QCOMPARE(keygen.exitCode, 0);
        // The key is what follows the first tab of the output, once the newline at the end has
        // been trimmed.
        const QByteArray publicKey = keygen.out.trimmed().section(u'\t', 1).toLatin1();
        // The command is run directly, since build() has no way to sign. It replaces the unsigned
        // manifest that the constructor built and puts a signature beside it.
        QCOMPARE(runPacks({QStringLiteral("build"), QStringLiteral("--sign"), key, QStringLiteral("--serial"),
                           QStringLiteral("7"), room.source, room.built})
                     .exitCode,
                 0);
        // Without this the server would go on answering with the unsigned manifest routed by the
        // constructor.
        room.serve();
        const Run mirrored = room.mirror({QStringLiteral("--no-media")});
        QVERIFY2(mirrored.exitCode == 0, qPrintable(mirrored.err));
        const QString manifest = room.upload + QStringLiteral("manifest.json");
        // Whole files are compared, because a signature covers exact bytes: a manifest parsed and
        // written again could mean the same and still not verify.
        QCOMPARE(readFile(manifest), readFile(room.built + QStringLiteral("/manifest.json")));
        QCOMPARE(readFile(manifest + QStringLiteral(".sig")),
                 readFile(room.built + QStringLiteral("/manifest.json.sig")));
        QVERIFY(QFileInfo::exists(room.upload + QStringLiteral("songs-2.zip")));

        // Set after the mirror has run, so the copying did not have this key; the commands from
        // here on inherit it.
        qputenv("BRIMBLE_PUBLISHER_KEYS", publicKey);
        const Run ensure = runPacks(
            {QStringLiteral("--server"), room.stick, QStringLiteral("ensure"), QStringLiteral("songs")});
        QVERIFY2(ensure.exitCode == 0, qPrintable(ensure.err));
        QCOMPARE(runPacks({QStringLiteral("verify-manifest"), room.stick}).exitCode, 0);
        QFile file(manifest);
        QVERIFY(file.open(QIODevice::Append));
        // A space at the end leaves valid JSON with the same meaning, so nothing but the signature
        // can tell that the file was changed.
        file.write(" ");
        // Closed before the program runs, so that the added byte is in the file and not in a
        // buffer.
        file.close();
        const Run tampered = runPacks({QStringLiteral("verify-manifest"), room.stick});
        qunsetenv("BRIMBLE_PUBLISHER_KEYS");
        QCOMPARE(tampered.exitCode, 1);
        QVERIFY2(tampered.err.contains(QStringLiteral("signature does not verify")),
                 qPrintable(tampered.err));
    }

    // build --media --sign puts the index's digest into the signed manifest;
    // verify-manifest checks the index against it; ensure --media keeps every video
    // checked, and a second run needs no server.
    void theSignedManifestSignsTheMedia()
    {
        Classroom room;
        const QString key = room.dir.path() + QStringLiteral("/publisher.pem");
        const Run keygen = runPacks({QStringLiteral("--porcelain"), QStringLiteral("keygen"), key});
        QCOMPARE(keygen.exitCode, 0);
        const QByteArray publicKey = keygen.out.trimmed().section(u'\t', 1).toLatin1();
        // Media and signing have to be given in one command, so that the digest of the index is in
        // the manifest before it is signed.
        QCOMPARE(runPacks({QStringLiteral("build"), QStringLiteral("--media"), room.mediaSource,
                           QStringLiteral("--sign"), key, room.source, room.built})
                     .exitCode,
                 0);
        room.serve();
        // Kept in memory as the reference for the rest of the test: the digest in the manifest,
        // the copy on the stick and the tampered version are all measured against it.
        const QByteArray index = readFile(room.mediaSource + QStringLiteral("/media.json"));
        room.server.route("GET", kMediaFolder + QStringLiteral("media.json"),
                          HttpReply::file(index, "application/json"));
        const auto manifest =
            nlohmann::json::parse(readFile(room.built + QStringLiteral("/manifest.json")).toStdString());
        // Relative to the upload folder, this leads to the media folder beside it, so it holds on
        // the server and on a stick alike.
        QCOMPARE(QString::fromStdString(manifest["media_index"]["url"].get<std::string>()),
                 QStringLiteral("../media/media.json"));
        QCOMPARE(QString::fromStdString(manifest["media_index"]["sha256"].get<std::string>()),
                 test::sha256Hex(index));
        QCOMPARE(manifest["media_index"]["size"].get<qint64>(), index.size());

        qputenv("BRIMBLE_PUBLISHER_KEYS", publicKey);
        // The QVERIFY macros return from the test when they fail, so a guard removes the variable
        // on each way out and later tests do not inherit the key.
        const auto unset = qScopeGuard([] { qunsetenv("BRIMBLE_PUBLISHER_KEYS"); });
        const Run verified = runPacks({QStringLiteral("verify-manifest"), room.server.baseAddress()});
        QVERIFY2(verified.exitCode == 0, qPrintable(verified.err));
        // The number is the count of files in the index. The newline in front makes sure that the
        // field starts a line.
        QVERIFY2(verified.out.contains(QStringLiteral("\nmedia-index\t3\n")), qPrintable(verified.out));

        const Run kept = runPacks({QStringLiteral("--server"), room.server.baseAddress(),
                                   QStringLiteral("ensure"), QStringLiteral("--media")});
        QVERIFY2(kept.exitCode == 0, qPrintable(kept.err));
        QCOMPARE(kept.out.count(QStringLiteral("media\t")), 3);
        const QString cache = room.home.path() + QStringLiteral("/data/brimble-education/brimble_media/");
        // A cached file is named after the digest of its content, with the ending of the original
        // name; the name song-twinkle does not appear.
        QCOMPARE(readFile(cache + test::sha256Hex(QByteArray(300 * 1024, 't')) + QStringLiteral(".mp4")),
                 QByteArray(300 * 1024, 't'));

        // Offline: the stored manifest, the stored index and the copies.
        QCOMPARE(runPacks({QStringLiteral("--server"), QStringLiteral("http://127.0.0.1:1"),
                           QStringLiteral("ensure"), QStringLiteral("--media")})
                     .out.count(QStringLiteral("media\t")),
                 3);

        // A stick keeps the signed index as it is, also when one of its files could not be
        // copied: a rewritten index would no longer verify, and no video would play from it.
        room.server.removeRoute("GET", kMediaFolder + QStringLiteral("stories/seed.mp4"));
        // The missing video makes the run fail with 1, but the index and the other files are still
        // copied, so the stick can be used for what it has.
        const Run stick = room.mirror();
        QCOMPARE(stick.exitCode, 1);
        QCOMPARE(readFile(room.media + QStringLiteral("media.json")), index);
        QVERIFY(QFile::exists(room.media + QStringLiteral("song-twinkle.mp4")));

        // An index changed on the server no longer matches the signed digest: neither
        // verify-manifest nor a mirror takes it.
        room.server.route("GET", kMediaFolder + QStringLiteral("media.json"),
                          HttpReply::file(QByteArray(index).replace("seed", "weed"), "application/json"));
        // "weed" is as long as "seed", so the changed index is still valid JSON of the size the
        // manifest names; the digest is what differs.
        const Run tampered = runPacks({QStringLiteral("verify-manifest"), room.server.baseAddress()});
        QCOMPARE(tampered.exitCode, 1);
        QVERIFY2(tampered.err.contains(QStringLiteral("has the SHA-256 digest")), qPrintable(tampered.err));
        const Run tamperedStick = room.mirror();
        QCOMPARE(tamperedStick.exitCode, 1);
        QVERIFY2(tamperedStick.err.contains(QStringLiteral("does not have the SHA-256 digest")),
                 qPrintable(tamperedStick.err));
        // The refused index did not replace the good one, so the stick still agrees with its
        // signed manifest.
        QCOMPARE(readFile(room.media + QStringLiteral("media.json")), index);
    }

    void serverWithoutMediaIndexMirrorsThePacks()
    {
        Classroom room;
        room.server.removeRoute("GET", kMediaFolder + QStringLiteral("media.json"));
        const Run run = room.mirror();
        // A missing index is a warning and the run succeeds; an index that is there but refused
        // makes the run fail, as mirrorRefusesABadIndex() shows.
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains(QStringLiteral("has no media index")), qPrintable(run.err));
        QVERIFY(run.out.contains(QStringLiteral("mirrored\tsongs\t2\tfetched\n")));
        QVERIFY(!run.out.contains(QStringLiteral("media\t")));
    }

    // A transfer that breaks off is continued where it stopped by the next run.
    void mediaTransferResumes()
    {
        Classroom room;
        const QString video = kMediaFolder + QStringLiteral("song-twinkle.mp4");
        const QByteArray bytes = readFile(room.mediaSource + QStringLiteral("/song-twinkle.mp4"));
        HttpReply broken = HttpReply::file(bytes, "video/mp4");
        // Both answers carry the same ETag. It is how a client knows that the rest belongs to the
        // same file, and so may be joined to the part it has.
        broken.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"twinkle-1\"")));
        broken.dropAfter = 100 * 1024;
        room.server.route("GET", video, broken);
        const Run first = room.mirror();
        QCOMPARE(first.exitCode, 1);
        QVERIFY2(first.err.contains(QStringLiteral("song-twinkle.mp4")), qPrintable(first.err));
        // The failure of one file does not stop the others; the picture is fetched in the same
        // run.
        QVERIFY(first.out.contains(QStringLiteral("media\tsong-twinkle.jpg\tfetched\n")));
        // The real name appears when the file is complete. Until then the bytes are in a hidden
        // part file named after it, so a player cannot pick up half a video.
        QVERIFY(!QFileInfo::exists(room.media + QStringLiteral("song-twinkle.mp4")));
        // More than zero is enough to continue from; how many of the 102400 bytes sent were
        // written is not fixed.
        QVERIFY(QFileInfo(room.media + QStringLiteral(".song-twinkle.mp4.part")).size() > 0);

        HttpReply whole = HttpReply::file(bytes, "video/mp4");
        whole.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"twinkle-1\"")));
        room.server.route("GET", video, whole);
        // Cleared so that the search for a Range header below sees the second run alone.
        room.server.clearRequests();
        const Run second = room.mirror();
        QCOMPARE(second.exitCode, 0);
        QVERIFY(second.out.contains(QStringLiteral("media\tsong-twinkle.mp4\tfetched\n")));
        QVERIFY(second.out.contains(QStringLiteral("media\tsong-twinkle.jpg\tunchanged\n")));
        bool ranged = false;
        for (const auto &request : room.server.requests())
            ranged = ranged || (request.path == video && request.header("Range").startsWith("bytes="));
        QVERIFY(ranged);
        // Checks the digests of the joined file too: a rest added at the wrong place would have
        // been fetched, but would not match.
        QVERIFY(room.stickIsCorrect());
        QCOMPARE(test::listNames(room.media).filter(QStringLiteral(".part")), QStringList());
    }

    // Links planted in the mirror's folder: the mirror stops before it writes, and
    // nothing outside is written or deleted.
    void linksInTheMirrorAreRefused_data()
    {
        QTest::addColumn<QString>("link");   // below the stick
        QTest::addColumn<QString>("target"); // below the outside folder
        QTest::newRow("manifest") << kUploadFolder + "manifest.json"
                                  << "victim.txt";
        QTest::newRow("state") << kUploadFolder + ".mirror-state.json"
                               << "victim.txt";
        QTest::newRow("part file") << kUploadFolder + ".songs-2.zip.part"
                                   << "victim.txt";
        QTest::newRow("archive") << kUploadFolder + "songs-2.zip"
                                 << "victim.txt";
        // The slash at the end is taken off, so the link takes the place of the folder itself. An
        // empty target makes it point to the outside folder.
        QTest::newRow("upload folder") << QString(kUploadFolder).chopped(1) << "";
        // Here the link is a parent of both folders, so a check of just the upload and media
        // folders would miss it.
        QTest::newRow("resource folder") << "/resource"
                                         << "";
        QTest::newRow("media folder") << QString(kMediaFolder).chopped(1) << "";
        QTest::newRow("media file") << kMediaFolder + "song-twinkle.mp4"
                                    << "victim.txt";
        QTest::newRow("media index") << kMediaFolder + "media.json"
                                     << "victim.txt";
        QTest::newRow("media subfolder") << kMediaFolder + "stories"
                                         << "";
        QTest::newRow("lock file") << "/.mirror.lock"
                                   << "victim.txt";
    }

    void linksInTheMirrorAreRefused()
    {
        QFETCH(QString, link);
        QFETCH(QString, target);
        Classroom room;
        const QString outside = room.dir.path() + QStringLiteral("/outside");
        // A state that claims files by the names of those outside as the mirror's own.
        const QByteArray state =
            R"({"archives": {"old-1.zip": {"size": 17, "modified": 0, "sha256": "x"}}, )"
            R"("media": {"song-twinkle.mp4": {"size": 1, "modified": 0, "sha256": "x"}}})";
        // The state is among the victims too: where a whole folder is a link, a mirror that
        // followed it would read this state and find the claimed files beside it.
        const Tree victims = {{"victim.txt", "precious"},
                              {"old-1.zip", "someone's archive"},
                              {"song-twinkle.mp4", "someone's video"},
                              {".mirror-state.json", state}};
        for (auto it = victims.begin(); it != victims.end(); ++it)
            test::writeFile(outside + u'/' + it.key(), it.value());
        // Writing the state creates the upload folder. That is skipped where the link is
        // /resource, the upload folder or a file in it, since a real folder or file could then
        // stand where the link has to go.
        if (link != QStringLiteral("/resource") && !link.startsWith(kUploadFolder.chopped(1)))
            test::writeFile(room.upload + QStringLiteral(".mirror-state.json"), state);
        const QString linkPath = room.stick + link;
        QVERIFY(QDir().mkpath(QFileInfo(linkPath).path()));
        QVERIFY(QFile::link(target.isEmpty() ? outside : outside + u'/' + target, linkPath));

        const Run run = room.mirror();
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("is a link")), qPrintable(run.err));
        // The whole tree is compared, so a file that was changed, deleted or added outside would
        // each show.
        QCOMPARE(test::readTree(outside), victims);
        // The link is left as it was found; the mirror reports it and does not tidy it away.
        QVERIFY(QFileInfo(linkPath).isSymLink());
    }

    // A second mirror into the same folder while one runs: a clear error, and the first
    // leaves a correct stick.
    void twoMirrorsAtOnce()
    {
        Classroom room;
        const QString archive = kUploadFolder + QStringLiteral("songs-2.zip");
        HttpReply slow =
            HttpReply::file(readFile(room.built + QStringLiteral("/songs-2.zip")), "application/zip");
        // Dividing by eight and adding one gives at most eight pieces: a body of 400 bytes goes
        // out in seven pieces of 51 and one of 43. With 200 ms for each, the first mirror is still
        // busy while the second starts.
        slow.pieceSize = slow.body.size() / 8 + 1;
        slow.pieceDelay = 200ms;
        room.server.route("GET", archive, slow);

        const std::unique_ptr<QProcess> first = startPacks(room.mirrorArguments());
        // Once the archive has been asked for, the first mirror is well into its work. Starting
        // the second earlier would leave it open which of them comes first.
        QVERIFY(test::waitUntil([&] { return room.server.count("GET", archive) == 1; }, 60000));
        // While this waits, the event loop also goes on serving the slow archive to the first
        // mirror.
        const Run second = runPacks(room.mirrorArguments());
        const Run firstRun = finish(*first);
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.err.contains(QStringLiteral("Another brimble-packs mirror is writing to")),
                 qPrintable(second.err));
        QCOMPARE(firstRun.exitCode, 0);
        QVERIFY(room.stickIsCorrect());
        // One request in total: the second mirror gave up before it asked for this archive.
        QCOMPARE(room.server.count("GET", archive), 1);
    }

    // A byte changed on the stick, size and time kept: the next run reads it back and
    // fetches it again; --quick trusts size and time.
    void bitRotIsFoundByTheNextRun()
    {
        Classroom room;
        QCOMPARE(room.mirror().exitCode, 0);
        // One archive and one video are damaged and the others left alone, so the last run has to
        // tell them apart: two fetched, the rest unchanged.
        rot(room.upload + QStringLiteral("songs-2.zip"));
        rot(room.media + QStringLiteral("song-twinkle.mp4"));

        const Run quick = room.mirror({QStringLiteral("--quick")});
        QCOMPARE(quick.exitCode, 0);
        QVERIFY2(!quick.out.contains(QStringLiteral("fetched")), qPrintable(quick.out));
        // The quick run reports success, but the damage is still there; this also proves that
        // rot() really changed the files.
        QVERIFY(!room.stickIsCorrect());

        const Run run = room.mirror();
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.contains(QStringLiteral("mirrored\tsongs\t2\tfetched\n")));
        QVERIFY(run.out.contains(QStringLiteral("mirrored\tshared_assets\t1\tunchanged\n")));
        QVERIFY(run.out.contains(QStringLiteral("media\tsong-twinkle.mp4\tfetched\n")));
        QVERIFY(run.out.contains(QStringLiteral("media\tstories/seed.mp4\tunchanged\n")));
        QVERIFY(room.stickIsCorrect());
    }

    // Names that would be one file on the stick are refused before anything is written.
    void collidingNamesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("clue");
        // A piece of a pack record, to be put after the version: it ends with the key "entry", so
        // each row adds the value and closes the object.
        const QByteArray record = json("'url':'x.zip','sha256':'") + QByteArray(64, 'a') + json("','entry':");
        // An archive is named by id, hyphen and version. The id "a" with version -1 gives
        // a--1.zip, and the id "a-" with version 1 gives a--1.zip as well. The row expects the
        // negative version to be what is refused.
        QTest::newRow("a -1 and a- 1")
            << json("{'packs':{'a':{'version':-1,") + record + json("'a/i.html'},'a-':{'version':1,") +
                   record + json("'a-/i.html'}}}")
            << "negative";
        // The two ids differ in one capital letter, which a file system that ignores case, as is
        // common on USB sticks, would treat as one name.
        QTest::newRow("letter case alone")
            << json("{'packs':{'songs':{'version':1,") + record +
                   json("'songs/i.html'},'Songs':{'version':1,") + record + json("'Songs/i.html'}}}")
            << "letter case";
    }

    void collidingNamesAreRefused()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, clue);
        Classroom room;
        room.server.route("GET", kUploadFolder + QStringLiteral("manifest.json"), HttpReply::json(manifest));
        const Run run = room.mirror();
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(clue, Qt::CaseInsensitive), qPrintable(run.err));
        QCOMPARE(test::listNames(room.upload), QStringList());
    }

    // Each row breaks one rule, and its clue is a part of the message for that rule, so an index
    // refused for another reason does not pass.
    void mediaIndexBounds_data()
    {
        QTest::addColumn<QByteArray>("index");
        QTest::addColumn<QString>("clue");
        const QByteArray digest = json("'sha256':'") + QByteArray(64, 'a') + json("'");
        // Makes a record that is correct apart from the path, with a well-formed digest and a size
        // of 1, so the path alone can be the cause of a refusal.
        const auto entry = [&](const QByteArray &path) {
            return json("{'path':'") + path + json("','size':1,") + digest + "}";
        };
        const auto one = [&](const QByteArray &path) { return "{\"files\":[" + entry(path) + "]}"; };
        QTest::newRow("not JSON") << QByteArray("{") << "not valid JSON";
        QTest::newRow("no files") << json("{'file':[]}") << "\"files\"";
        QTest::newRow("parent folder") << one("../x.mp4") << "\"..\"";
        // Starts inside a folder and climbs out of it later, so looking at the beginning of the
        // path is not enough.
        QTest::newRow("inner parent") << one("a/../../x.mp4") << "\"..\"";
        QTest::newRow("absolute") << one("/etc/passwd") << "absolute";
        // In the JSON this is the escape \n, so the path has a real newline once parsed. The next
        // row works the same way and ends up with one backslash.
        QTest::newRow("control character") << one("a\\nb.mp4") << "control character";
        QTest::newRow("backslash") << one("a\\\\b.mp4") << "backslash";
        QTest::newRow("dot file") << one(".mirror-state.json") << "dot";
        QTest::newRow("the index itself") << one("media.json") << "index itself";
        QTest::newRow("empty part") << one("a//b.mp4") << "empty part";
        QTest::newRow("too long") << one(QByteArray(kMaxMediaPathBytes + 1, 'a')) << "longer than";
        // As many folders as the limit allows and then a file name, which makes one part more than
        // the limit.
        QTest::newRow("too deep") << one(QByteArray("a/").repeated(kMaxMediaDepth) + "x") << "deep";
        QTest::newRow("negative size") << json("{'files':[{'path':'a','size':-1,") + digest + "}]}"
                                       << "out of range";
        QTest::newRow("short digest")
            << json("{'files':[{'path':'a','size':1,'sha256':'ab'}]}") << "64 hexadecimal";
        QTest::newRow("twice") << "{\"files\":[" + entry("a") + "," + entry("a") + "]}"
                               << "twice";
        QTest::newRow("letter case") << "{\"files\":[" + entry("a") + "," + entry("A") + "]}"
                                     << "letter case";
        // The name "a" would have to be a file and a folder at once, which no disk can hold.
        QTest::newRow("file and folder") << "{\"files\":[" + entry("a") + "," + entry("a/b") + "]}"
                                         << "as a folder";
        QByteArray many = "{\"files\":[";
        // The loop includes the limit itself, so the list has one entry more than is allowed. The
        // names all differ, so the check for duplicates cannot be what refuses it.
        for (int i = 0; i <= kMaxMediaFiles; ++i)
            many += QByteArray(i ? "," : "") + entry("f" + QByteArray::number(i));
        QTest::newRow("too many files") << many + "]}"
                                        << "more than";
        QTest::newRow("nested deeply") << json("{'files':[{'path':[[[[[[[[[[1]]]]]]]]]]}]}") << "deeply";
    }

    void mediaIndexBounds()
    {
        QFETCH(QByteArray, index);
        QFETCH(QString, clue);
        try {
            parseMediaIndex(index);
            QFAIL("the index should be refused");
        } catch (const MediaIndexError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(clue), e.what());
        }
    }

    // A refused index stops the media, not the packs, and nothing is written for it.
    void mirrorRefusesABadIndex()
    {
        Classroom room;
        // The size and the digest are well formed, so the path is what the index is refused for.
        room.server.route(
            "GET", kMediaFolder + QStringLiteral("media.json"),
            HttpReply::json(json("{'files':[{'path':'../../../escape.mp4','size':1,'sha256':'") +
                            QByteArray(64, 'a') + json("'}]}")));
        const Run run = room.mirror();
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("\"..\"")), qPrintable(run.err));
        // The packs are mirrored although the run ends with 1, so the exit code tells of the media
        // alone here.
        QVERIFY(run.out.contains(QStringLiteral("mirrored\tsongs\t2\tfetched\n")));
        QCOMPARE(test::listNames(room.media), QStringList());
        QVERIFY(!QFileInfo::exists(room.dir.path() + QStringLiteral("/escape.mp4")));
    }

    // Given a folder, the downloader never writes through a link planted in it: not a
    // part file with a record that invites continuing it, not the record.
    void downloaderWritesThroughNoLink_data()
    {
        // The record is a second file beside the part file, with .json added to its name; each row
        // puts the link in the place of one of them.
        QTest::addColumn<QString>("linkName");
        QTest::newRow("part file") << ".x.part";
        QTest::newRow("record") << ".x.part.json";
    }

    void downloaderWritesThroughNoLink()
    {
        QFETCH(QString, linkName);
        QTemporaryDir dir;
        const QString victim = dir.path() + QStringLiteral("/outside/victim");
        const QString folder = dir.path() + QStringLiteral("/folder");
        test::writeFile(victim, "precious");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(victim, folder + u'/' + linkName));
        const QByteArray body(64 * 1024, 'x');
        // For the part file the record is made to fit, with the right digest and the validator the
        // server will send. A downloader that followed the link would then find eight bytes to
        // continue from and append to the victim.
        if (linkName == QStringLiteral(".x.part"))
            test::writeFile(folder + QStringLiteral("/.x.part.json"), json("{'sha256':'") +
                                                                          test::sha256Hex(body).toLatin1() +
                                                                          json("','validator':'\\'v\\''}"));
        test::TestHttpServer server;
        HttpReply reply = HttpReply::file(body, "application/zip");
        // The same value as the validator in the record above, quotes included, so the record
        // cannot be turned down for being out of date.
        reply.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"v\"")));
        server.route("GET", QStringLiteral("/x"), reply);

        // The downloader is handed the open folder, so names are looked up in this very folder
        // even if its path changed meanwhile. O_DIRECTORY makes the call fail if the path is not a
        // folder.
        const int descriptor =
            ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(descriptor >= 0);
        HttpClient client;
        PackDownloader downloader(client, 10s);
        DownloadRequest request;
        request.url = server.url(QStringLiteral("/x"));
        // The path and the pair of folder and name below have to mean the same file.
        request.partPath = folder + QStringLiteral("/.x.part");
        request.partFolder = descriptor;
        request.partName = QStringLiteral(".x.part");
        request.sha256 = test::sha256Hex(body);
        const DownloadResult result = test::run(downloader.download(request, {}));
        ::close(descriptor);
        QVERIFY(result.matches);
        // Zero means that the download began at the start and did not take the victim's bytes for
        // an earlier part.
        QCOMPARE(result.resumedFrom, 0);
        QCOMPARE(readFile(victim), QByteArray("precious"));
        QCOMPARE(readFile(folder + QStringLiteral("/.x.part")), body);
        // The name of the link is now either an ordinary file or gone, while what the link pointed
        // to has kept its content.
        QVERIFY(!QFileInfo(folder + u'/' + linkName).isSymLink());
    }

    void buildRefusesLinksInTheMediaFolder()
    {
        Classroom room;
        // The link points to a file in the same media folder, which would do no harm by itself;
        // the builder refuses it all the same, as it does not judge where a link leads.
        QVERIFY(QFile::link(room.mediaSource + QStringLiteral("/song-twinkle.mp4"),
                            room.mediaSource + QStringLiteral("/again.mp4")));
        const Run run = runPacks(
            {QStringLiteral("build"), QStringLiteral("--media"), room.mediaSource, room.source, room.built});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("is a link")), qPrintable(run.err));
    }
};

// The event loop of this QCoreApplication answers the requests of the programs under test, so
// finish() and waitUntil() depend on it.
QTEST_GUILESS_MAIN(TestPackMirror)
#include "tst_pack_mirror.moc"
