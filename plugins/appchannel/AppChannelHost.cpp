/*
 * Answers the app channel's method calls by dispatching on the method name to speech, picture
 * saving or quitting. A picture passes through checks ordered from cheap to costly (prefix,
 * encoded length, signature, dimensions, full decode) before any folder or file is created.
 * Refusals travel as PlatformException with a code and a message. The speech service is the one
 * piece of state kept between calls.
 */
#include "AppChannelHost.h"

#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPointer>
#include <QStandardPaths>

namespace brimble {

namespace {

const char kPngPrefix[] = "data:image/png;base64,";
const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);
const auto kPicturesSubfolder = QStringLiteral("Brimble Education");

[[noreturn]] void refuse(const char *code, const QString &message)
{
    throw PlatformException(QString::fromLatin1(code), message);
}

// Queues the word; the speech thread starts with the first one.
void speakWord(std::unique_ptr<SpeechService> &speech, const SpeechBackendFactory &backend,
               const QString &word)
{
    if (!speech)
        speech =
            std::make_unique<SpeechService>(backend ? backend : SpeechBackendFactory(createQtSpeechBackend));
    speech->say(word, speechLocaleFor(word));
}

// Tries stem.png, then stem-1.png up to stem-999.png. On success the file is left open for
// writing, so the caller writes through the same handle that claimed the name.
QString uniqueFileIn(const QDir &folder, const QString &stem, QFile &file)
{
    for (int n = 0; n < 1000; ++n) {
        const QString name =
            n == 0 ? stem + QStringLiteral(".png") : QStringLiteral("%1-%2.png").arg(stem).arg(n);
        file.setFileName(folder.filePath(name));
        // Created exclusively: an existing picture is never replaced.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return file.fileName();
        // Opening failed though nothing has that name, so the cause is not a name clash and
        // further names are not tried.
        if (!file.exists())
            refuse("SAVE_FAILED", QStringLiteral("The picture could not be saved in %1.").arg(folder.path()));
    }
    refuse("SAVE_FAILED",
           QStringLiteral("The picture could not be saved: too many pictures with the same time."));
}

} // namespace

QLocale speechLocaleFor(const QString &text)
{
    for (const QChar c : text) {
        // The Myanmar Unicode block. One such character decides for the whole text, so mixed text
        // is Burmese and empty text is English.
        if (c.unicode() >= 0x1000 && c.unicode() <= 0x109F)
            return QLocale(QLocale::Burmese);
    }
    return QLocale(QLocale::English);
}

QString saveColoringImage(const QString &dataUrl, const QString &picturesDirectory, const QDateTime &now)
{
    const QString invalid = QStringLiteral("The picture is not a valid PNG image.");
    const QString tooLarge = QStringLiteral("The picture is too large to save.");
    if (!dataUrl.startsWith(QLatin1String(kPngPrefix)))
        refuse("INVALID_IMAGE", invalid);
    const QStringView encoded = QStringView(dataUrl).mid(qsizetype(sizeof(kPngPrefix) - 1));
    // Base64 turns 3 bytes into 4 characters, so 20971520 bytes allow (6990506 + 1) * 4 = 27962028
    // characters. Checking here avoids decoding an oversized text; the rounding up can let one
    // byte too many through, which the check after decoding catches.
    if (encoded.size() > (kMaxSavedImageBytes / 3 + 1) * 4)
        refuse("IMAGE_TOO_LARGE", tooLarge);
    const auto decoded =
        QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !decoded.decoded.startsWith(kPngSignature))
        refuse("INVALID_IMAGE", invalid);
    const QByteArray png = decoded.decoded;
    if (png.size() > kMaxSavedImageBytes)
        refuse("IMAGE_TOO_LARGE", tooLarge);

    QBuffer buffer;
    buffer.setData(png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // Taken from the PNG header, so huge dimensions are refused before memory for the pixels is
    // allocated.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        refuse("INVALID_IMAGE", invalid);
    if (size.width() > kMaxSavedImageSide || size.height() > kMaxSavedImageSide)
        refuse("IMAGE_TOO_LARGE", tooLarge);
    // In MiB: 8192 * 8192 pixels at 8 bytes each (16 bits per channel) give 512, enough for the
    // largest accepted picture.
    reader.setAllocationLimit(int(qint64(kMaxSavedImageSide) * kMaxSavedImageSide * 8 / (1024 * 1024)));
    // The decoded image is thrown away: decoding only proves the data readable, and the original
    // bytes are what gets written.
    if (reader.read().isNull())
        refuse("INVALID_IMAGE", invalid);

    if (picturesDirectory.isEmpty())
        refuse("SAVE_FAILED", QStringLiteral("There is no Pictures folder to save the picture in."));
    const QDir folder(QDir(picturesDirectory).filePath(kPicturesSubfolder));
    if (!folder.mkpath(QStringLiteral(".")))
        refuse("SAVE_FAILED", QStringLiteral("The folder %1 cannot be created.").arg(folder.path()));
    QFile file;
    const QString path =
        uniqueFileIn(folder, now.toString(QStringLiteral("'coloring-'yyyyMMdd-HHmmss")), file);
    // QFile buffers writes, so a full disk may show only at the flush. The partial file is
    // removed, leaving no broken picture behind.
    if (file.write(png) != png.size() || !file.flush()) {
        file.close();
        file.remove();
        refuse("SAVE_FAILED", QStringLiteral("The picture could not be written to %1.").arg(path));
    }
    file.close();
    return path;
}

void installAppChannelHandler(AppChannelOptions options)
{
    // One speech thread for the handler, started on the first word.
    auto speech = std::make_shared<std::unique_ptr<SpeechService>>();
    // The coroutine reaches options and speech through the lambda object, not its own frame. The
    // body never suspends; a co_await added here would need the handler to outlive it.
    PlatformServices::instance().appChannel().setMethodCallHandler(
        [options, speech](QString method, QVariant argument) -> QCoro::Task<QVariant> {
            if (method == QLatin1String("speakWord")) {
                speakWord(*speech, options.speechBackend, argument.toString());
                co_return QVariant();
            }
            if (method == QLatin1String("saveImage")) {
                const QString pictures =
                    options.picturesDirectory.isEmpty()
                        ? QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)
                        : options.picturesDirectory;
                const QDateTime now = options.clock ? options.clock() : QDateTime::currentDateTime();
                co_return saveColoringImage(argument.toString(), pictures, now);
            }
            if (method == QLatin1String("closeApp")) {
                QCoreApplication::quit();
                co_return QVariant();
            }
            throw MissingPluginException(QStringLiteral("No implementation found for method %1 on channel %2")
                                             .arg(method, QString::fromLatin1(kAppChannelName)));
        });
}

} // namespace brimble
