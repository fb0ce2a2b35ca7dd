/*
 * Unpacks small hand-built ZIP archives and checks what lands in the staging folder, what stays
 * untouched around it and how failures are reported. A test hands the archive's bytes to a
 * WorkArea, runs unpackArchive() on its part file and compares the resulting tree, or the
 * exception's text, with what is expected. The _data functions supply archives paired with a tree
 * or a reason. Each test works in its own temporary folder, but the one for failed writes also
 * changes the process's file size limit and signal handling, and has to put both back.
 */
#include "PackFixtures.h"
#include "TestSupport.h"
#include "asset_pack_manager/AssetPackException.h"
#include "asset_pack_manager/PackIndex.h"
#include "asset_pack_manager/PackUnzip.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>

using namespace brimble;
using test::RawZip;
using Tree = QMap<QString, QByteArray>;

// Lets a Tree be a column of test data. The alias is needed because the comma in the map's
// template arguments would split the macro's argument in two.
Q_DECLARE_METATYPE(Tree)

namespace {

// The work area as the installer lays it out, with the neighbours that a prefix test
// without the trailing "/" would let an entry reach.
struct WorkArea {
    // The paths below are built from one another by their initialisers, which run in the order of
    // declaration, so these members must keep their order.
    QTemporaryDir dir;
    QString downloads = dir.path() + QStringLiteral("/.downloads");
    QString staging = downloads + QStringLiteral("/songs-1-staging");
    QString part = downloads + QStringLiteral("/songs-1.zip.part");

    explicit WorkArea(const QByteArray &archive)
    {
        QDir().mkpath(staging);
        test::writeFile(downloads + QStringLiteral("/songs-old/marker"), "old");
        test::writeFile(downloads + QStringLiteral("/songs-1-staging-x/marker"), "x");
        test::writeFile(part, archive);
    }

    // Everything outside the staging folder, which unpacking must never change.
    Tree outside() const
    {
        Tree all = test::readTree(dir.path());
        for (auto it = all.begin(); it != all.end();) {
            // The trailing "/" matters here as well: without it the neighbour songs-1-staging-x
            // would be dropped from the result, and a change to it would go unnoticed.
            if (it.key().startsWith(QStringLiteral(".downloads/songs-1-staging/")))
                it = all.erase(it);
            else
                ++it;
        }
        return all;
    }

    // The complete list of files expected outside staging. An extra file anywhere in the temporary
    // folder makes the comparison fail just as a changed marker does.
    Tree outsideBefore() const
    {
        return {{QStringLiteral(".downloads/songs-old/marker"), "old"},
                {QStringLiteral(".downloads/songs-1-staging-x/marker"), "x"},
                {QStringLiteral(".downloads/songs-1.zip.part"),
                 test::readTree(downloads).value("songs-1.zip.part")}};
    }
};

// Text that deflates well but not to nothing, and spans several blocks of the unpacking.
QByteArray lessonText(int bytes)
{
    QByteArray text;
    // The numbers jump about so that the lines differ: i = 1 gives 7919 and i = 2 gives 15838 %
    // 10007 = 5831. The last line usually runs past the wanted length, and the cut below makes it
    // exact.
    for (int i = 0; text.size() < bytes; ++i)
        text += "page " + QByteArray::number(i * 7919 % 10007) + " of the lesson; ";
    return text.left(bytes);
}

// A deflated entry whose stream is cut short or changed after `keep` bytes.
RawZip::Entry damagedDeflate(const QByteArray &name, qsizetype keep, const QByteArray &tail)
{
    const QByteArray content = lessonText(300'000);
    RawZip::Entry entry = RawZip::deflated(name, content, quint32(content.size()));
    // Only the compressed bytes change; the entry still declares 300,000 bytes of content. With
    // keep = 0 the tail replaces the stream altogether, and with an empty tail the stream simply
    // stops.
    entry.data = entry.data.left(keep) + tail;
    return entry;
}

// Stores the data as given, whatever the flags and the method claim about it. Bit 0 of the flags
// marks an entry as encrypted, and method 0 means stored without compression.
RawZip::Entry rawEntry(const QByteArray &name, const QByteArray &data, quint16 flags, quint16 method,
                       bool badCrc)
{
    RawZip::Entry entry{name, data};
    entry.flags = flags;
    entry.method = method;
    entry.badCrc = badCrc;
    return entry;
}

} // namespace

class TestPackUnzip : public QObject {
    Q_OBJECT
private slots:
    void unpacksByTheRules_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<Tree>("expected");
        // Lies outside the WorkArea's own folder, where outside() cannot see it, so
        // unpacksByTheRules() looks for this file separately.
        const QByteArray tmpAbsolute = QDir::tempPath().toUtf8() + "/brimble-absolute-entry";

        // Backslashes separate folders just as slashes do. Folder entries do not appear in the
        // expected tree, which lists files and links only.
        QTest::newRow("files, folder entries, backslashes")
            << RawZip()
                   .file("songs/index.html", "a")
                   .file("songs/sub/", "")
                   .file("songs/sub/b.txt", "b")
                   .file("songs\\win\\c.txt", "c")
                   .file("emptydir\\", "")
                   .bytes()
            << Tree{{"songs/index.html", "a"}, {"songs/sub/b.txt", "b"}, {"songs/win/c.txt", "c"}};
        QTest::newRow("../x is skipped")
            << RawZip().file("../x", "evil").file("ok", "1").bytes() << Tree{{"ok", "1"}};
        QTest::newRow("absolute name is skipped")
            << RawZip().file(tmpAbsolute, "evil").file("ok", "1").bytes() << Tree{{"ok", "1"}};
        QTest::newRow("a/../../x is skipped")
            << RawZip().file("a/../../x", "evil").file("ok", "1").bytes() << Tree{{"ok", "1"}};
        // Once the backslashes are read as separators, a/../x comes down to x and stays in
        // staging. The next row has one more step up, comes down to ../x and is skipped.
        QTest::newRow("a\\..\\x stays inside")
            << RawZip().file("a\\..\\x", "in").bytes() << Tree{{"x", "in"}};
        QTest::newRow("a\\..\\..\\x is skipped") << RawZip().file("a\\..\\..\\x", "evil").bytes() << Tree{};
        QTest::newRow("name that is not UTF-8 is skipped")
            << RawZip().file("bad\xff\xfe.txt", "evil").file("ok", "1").bytes() << Tree{{"ok", "1"}};
        // The ZIP reader turns a NUL inside a name into a space; the name is then
        // checked like any other.
        QTest::newRow("name with a NUL byte") << RawZip()
                                                     .file(QByteArray("nul\0/../../../x", 15), "evil")
                                                     .file(QByteArray("ok\0.txt", 7), "1")
                                                     .bytes()
                                              << Tree{{"ok .txt", "1"}};
        QTest::newRow("sibling songs-old") << RawZip().file("../songs-old/x", "evil").bytes() << Tree{};
        // The path of this neighbour begins with the whole staging path, so it would pass a
        // comparison of prefixes that lacks the closing "/". The second entry aims at a file that
        // already exists and must keep its content.
        QTest::newRow("sibling songs-1-staging-x") << RawZip()
                                                          .file("../songs-1-staging-x/y", "evil")
                                                          .file("../songs-1-staging-x/marker", "evil")
                                                          .bytes()
                                                   << Tree{};
        // A relative target counts from the folder that holds the link: ../.. in sub/up climbs one
        // level above staging, while sub/a.txt from the top stays inside. Links appear in the
        // expected tree as "-> " and their target.
        QTest::newRow("links: inside kept, outside and absolute skipped")
            << RawZip()
                   .file("sub/a.txt", "a")
                   .link("in", "sub/a.txt")
                   .link("out", "../../x")
                   .link("sub/up", "../..")
                   .link("abs", "/etc")
                   .bytes()
            << Tree{{"sub/a.txt", "a"}, {"in", "-> sub/a.txt"}};
        // Read as plain text, ../../../x seen from d/d/d is x inside staging. But d leads back to
        // the top, so the link would really lie there and point three levels up. The check has to
        // follow links already made.
        QTest::newRow("d -> . then d/d/d/l -> ../../../x")
            << RawZip().link("d", ".").link("d/d/d/l", "../../../x").bytes() << Tree{{"d", "-> ."}};
        QTest::newRow("a file below an inside link lands in its target")
            << RawZip().file("sub/keep", "k").link("d", "sub").file("d/f", "f").bytes()
            << Tree{{"sub/keep", "k"}, {"d", "-> sub"}, {"sub/f", "f"}};
        // The later file takes the place of the link. Had it been written through the link,
        // inside.txt would hold "new".
        QTest::newRow("a file never writes through a link of its name")
            << RawZip().file("inside.txt", "orig").link("l", "inside.txt").file("l", "new").bytes()
            << Tree{{"inside.txt", "orig"}, {"l", "new"}};
        // When p/a is made, p/b does not exist yet and b/../.. from p comes down to staging
        // itself. Once p/b points to ".", b is p again and the same target leads above staging. A
        // link accepted earlier therefore has to be judged again after later ones.
        QTest::newRow("a link turned outward by a later link is removed")
            << RawZip().link("p/a", "b/../..").link("p/b", ".").file("p/f", "f").bytes()
            << Tree{{"p/b", "-> ."}, {"p/f", "f"}};
        QTest::newRow("a skipped link leaves its name free")
            << RawZip().link("up", "..").file("up/x", "1").bytes() << Tree{{"up/x", "1"}};
        const QByteArray lesson = lessonText(700'000);
        RawZip::Entry empty{"empty.js", QByteArray("\x03\x00", 2)}; // deflate's empty stream
        empty.method = 8;
        empty.uncompressedSize = 0;
        empty.crc = 0;
        // Covers both ways of storing a large file, deflated and plain, along with a deflated file
        // that has no content at all.
        QTest::newRow("deflated entries across several blocks")
            << RawZip()
                   .entry(RawZip::deflated("lesson.js", lesson, quint32(lesson.size())))
                   .entry(empty)
                   .file("stored.bin", lesson.left(300'000))
                   .bytes()
            << Tree{{"lesson.js", lesson}, {"empty.js", ""}, {"stored.bin", lesson.left(300'000)}};
        // A large earlier file may still be being written when its name comes again.
        QTest::newRow("the later of two equal names wins")
            << RawZip()
                   .file("dup", "one")
                   .file("dup", "two")
                   .file("f", "data")
                   .file("g", "g")
                   .link("f", "g")
                   .entry(RawZip::deflated("big", lesson, quint32(lesson.size())))
                   .file("big", "small")
                   .entry(RawZip::deflated("big2", lesson, quint32(lesson.size())))
                   .link("big2", "g")
                   .bytes()
            << Tree{{"dup", "two"}, {"f", "-> g"}, {"g", "g"}, {"big", "small"}, {"big2", "-> g"}};
    }

    void unpacksByTheRules()
    {
        QFETCH(QByteArray, archive);
        QFETCH(Tree, expected);
        WorkArea area(archive);
        // The result maps each written file, by its path below staging, to its digest and size.
        const WrittenFiles written = test::run(unpackArchive(area.part, area.staging));
        QCOMPARE(test::readTree(area.staging), expected);
        QCOMPARE(area.outside(), area.outsideBefore());
        QVERIFY(!QFile::exists(QDir::tempPath() + QStringLiteral("/brimble-absolute-entry")));

        // The digests taken while writing are those of the files as they lie on disk,
        // and only files that are still there have one.
        QStringList files;
        // The map is walked in key order, so the collected names come out sorted and can be
        // compared with the sorted list of recorded ones. Links are left out because they get no
        // digest.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            if (it.value().startsWith("-> "))
                continue;
            files.append(it.key());
            QCOMPARE(written.value(it.key()).sha256, test::sha256Hex(it.value()));
            QCOMPARE(written.value(it.key()).size, it.value().size());
        }
        QStringList recorded = written.keys();
        recorded.sort();
        QCOMPARE(recorded, files);
        // A scan that takes them gives what a scan reading every file gives.
        WrittenFiles below;
        // The scan starts from the downloads folder, so its names begin with the staging folder:
        // "ok" has to become "songs-1-staging/ok", or the digests would not be found under the
        // names the scan uses.
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            below.insert(QStringLiteral("songs-1-staging/") + it.key(), it.value());
        const QString top = QStringLiteral("songs-1-staging");
        QCOMPARE(packindex::scanTree(area.downloads, top, below), packindex::scanTree(area.downloads, top));
    }

    void unreadableEntriesFailClearly_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QString>("reason");
        // The reasons are fragments of the message. Where one contains %1, the test puts in the
        // path of the part file, which is not known before the WorkArea exists.
        QTest::newRow("encrypted")
            << RawZip().file("ok", "1").entry(rawEntry("secret", "xx", 1, 0, false)).bytes()
            << QStringLiteral("secret in ");
        QTest::newRow("unknown compression") << RawZip().entry(rawEntry("odd", "xx", 0, 77, false)).bytes()
                                             << QStringLiteral("unsupported compression method 77");
        QTest::newRow("damaged data")
            << RawZip().entry(rawEntry("crc", "data", 0, 0, true)).bytes() << QStringLiteral("crc in ");
        // The stream itself is intact and yields the full 1000 bytes, so only the comparison of
        // checksums at the end can reject it.
        RawZip::Entry wrongCrc = RawZip::deflated("deflated", lessonText(1000), 1000);
        wrongCrc.badCrc = true;
        QTest::newRow("deflated, wrong CRC")
            << RawZip().entry(wrongCrc).bytes() << QStringLiteral("deflated in %1: CRC error");
        QTest::newRow("deflated, cut short") << RawZip().entry(damagedDeflate("cut", 2000, {})).bytes()
                                             << QStringLiteral("cut in %1: the compressed data ends early");
        // The first three bits of a deflate stream give the last-block flag and the block type.
        // Here they are all ones, which is the reserved type, so decoding fails at the very first
        // block.
        QTest::newRow("deflated, garbage")
            << RawZip().entry(damagedDeflate("garbage", 0, QByteArray(4000, '\xff'))).bytes()
            << QStringLiteral("garbage in %1: the compressed data is damaged");
        QTest::newRow("not an archive")
            << QByteArray("just some text") << QStringLiteral("Cannot read the archive");
    }

    void unreadableEntriesFailClearly()
    {
        QFETCH(QByteArray, archive);
        QFETCH(QString, reason);
        WorkArea area(archive);
        try {
            test::run(unpackArchive(area.part, area.staging));
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            QFAIL("unpacking should have failed");
        } catch (const PackArchiveError &e) {
            const QString message = QString::fromUtf8(e.what());
            // arg() is applied only where there is a place marker, since Qt prints a warning when
            // it finds none to fill.
            QVERIFY2(message.contains(reason.contains(u'%') ? reason.arg(area.part) : reason),
                     qPrintable(message));
        }
        // An unpacking that fails halfway must leave the neighbours alone just like one that
        // succeeds.
        QCOMPARE(area.outside(), area.outsideBefore());
    }

    void encryptedEntryNamesTheReason()
    {
        WorkArea area(RawZip().entry(rawEntry("secret", "xx", 1, 0, false)).bytes());
        QVERIFY_THROWS_EXCEPTION(PackArchiveError, test::run(unpackArchive(area.part, area.staging)));
        try {
            test::run(unpackArchive(area.part, area.staging));
        } catch (const PackArchiveError &e) {
            QVERIFY(QString::fromUtf8(e.what()).contains(QStringLiteral("encrypted")));
        }
    }

    void aLoopOfLinksEnds()
    {
        // Following a leads to b and back to a, so looking up the folder for a/x would never
        // finish without a bound. The file is dropped without an exception, which would otherwise
        // escape from the next line.
        WorkArea area(RawZip().link("a", "b").link("b", "a").file("a/x", "1").bytes());
        test::run(unpackArchive(area.part, area.staging));
        QVERIFY(!test::readTree(area.staging).contains(QStringLiteral("a/x")));
        QCOMPARE(area.outside(), area.outsideBefore());
    }

    // A write that fails (here: beyond the file size limit, as a full disk would) fails
    // the unpacking with the system's reason, whichever block of the file it hits, and
    // stops it: the file after it may already be on its way, later ones are never begun.
    void aFailedWriteFailsClearly()
    {
        const QByteArray lesson = lessonText(700'000);
        WorkArea area(RawZip()
                          .file("small.txt", "fits")
                          .entry(RawZip::deflated("lesson.js", lesson, quint32(lesson.size())))
                          .file("next.txt", "may be written")
                          .file("after.txt", "never written")
                          .bytes());
        struct rlimit previous;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        // By default this signal ends the process when a write passes the limit. Ignored, it
        // leaves the write to fail with an error code, which is the case to be tested.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise
        // the soft one again afterwards without special rights.
        struct rlimit limited = previous;
        // The limit lies between the sizes: small.txt fits, while lesson.js with its 700,000 bytes
        // fails partway through.
        limited.rlim_cur = 300'000;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        // The message is kept for later because a failing check returns from the test at once.
        // Checking before the limit and the handler are restored could leave both changed for the
        // tests that follow.
        QString message;
        try {
            test::run(unpackArchive(area.part, area.staging));
        } catch (const PackFileError &e) {
            message = QString::fromUtf8(e.what());
        }
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
        QVERIFY2(message.startsWith(QStringLiteral("Cannot write ") + area.staging +
                                    QStringLiteral("/lesson.js: ")),
                 qPrintable(message));
        QVERIFY(!QFile::exists(area.staging + QStringLiteral("/after.txt")));
    }

    void aFileInTheWayOfAFolderFails()
    {
        // The file a stands where a/b needs a folder. Unlike a repeated name, this does not
        // replace the earlier entry: the unpacking fails with a file error, not an archive error.
        WorkArea area(RawZip().file("a", "1").file("a/b", "2").bytes());
        QVERIFY_THROWS_EXCEPTION(PackFileError, test::run(unpackArchive(area.part, area.staging)));
    }
};

QTEST_GUILESS_MAIN(TestPackUnzip)
#include "tst_pack_unzip.moc"
