#include "AppSettings.h"

#include "Logging.h"
#include "RegularFile.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QStandardPaths>
#include <QStringDecoder>

#include <cerrno>

#include <sys/stat.h>

#ifndef BRIMBLE_PUBLISHER_KEYS_DEFAULT
#error "the build defines the default publisher keys"
#endif

namespace brimble {

namespace {

bool isKnownKey(const QString &key)
{
    for (const Setting &setting : kSettings) {
        if (key == QLatin1String(setting.key))
            return true;
    }
    return false;
}

// An unknown key as a warning shows it: short, and without control characters that
// would act on the terminal.
QString shownKey(const QString &key)
{
    constexpr qsizetype kShownLength = 40;
    QString shown = key.left(kShownLength);
    if (shown.size() < key.size() && shown.back().isHighSurrogate())
        shown.chop(1);
    for (QChar &c : shown) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = u'?';
    }
    return key.size() > kShownLength ? shown + QStringLiteral("...") : shown;
}

struct FileSettings {
    bool loaded = false;
    QStringList files;
    QHash<QString, SettingValue> values; // first file wins
};

FileSettings &fileSettings()
{
    static FileSettings settings;
    return settings;
}

// Reads one file's settings into `values`, keeping any key an earlier file set.
void readFile(const QString &path, QHash<QString, SettingValue> &values)
{
    QByteArray bytes;
    try {
        // A FIFO, a folder or a device in the file's place is refused without waiting.
        bytes = readRegularFile(path, kMaxSettingsFileBytes);
    } catch (const RegularFileError &e) {
        if (e.error() == EFBIG)
            qCWarning(lcSettings).noquote()
                << "Settings file" << path << "is ignored: larger than" << kMaxSettingsFileBytes << "bytes";
        else
            qCWarning(lcSettings).noquote() << "Settings file" << path << "is ignored:" << e.what();
        return;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
        qCWarning(lcSettings).noquote() << "Settings file" << path << "is ignored: not UTF-8 text";
        return;
    }
    QHash<QString, SettingValue> own;
    // A file of junk (a wrong file at the settings' place) names its first bad lines and
    // counts the rest, rather than writing a warning for each of thousands of lines.
    qsizetype badLines = 0;
    const auto reportBadLine = [&badLines](const QString &warning) {
        if (++badLines <= kMaxReportedSettingsLines)
            qCWarning(lcSettings).noquote() << warning;
    };
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const qsizetype equals = line.indexOf(u'=');
        const QString key = equals > 0 ? line.left(equals).trimmed() : QString();
        if (key.isEmpty()) {
            reportBadLine(QStringLiteral("%1:%2: not a \"key = value\" line, ignored").arg(path).arg(i + 1));
            continue;
        }
        if (!isKnownKey(key)) {
            reportBadLine(QStringLiteral("%1:%2: unknown setting \"%3\", ignored")
                              .arg(path)
                              .arg(i + 1)
                              .arg(shownKey(key)));
            continue;
        }
        // An empty value counts as unset, so that a machine's setting still holds.
        const QString value = line.mid(equals + 1).trimmed();
        if (value.isEmpty())
            own.remove(key);
        else
            own.insert(key, SettingValue{value, path});
    }
    if (badLines > kMaxReportedSettingsLines)
        qCWarning(lcSettings).noquote()
            << QStringLiteral("%1: %2 more lines ignored that are not \"key = value\" "
                              "lines or not known settings")
                   .arg(path)
                   .arg(badLines - kMaxReportedSettingsLines);
    for (auto it = own.cbegin(); it != own.cend(); ++it) {
        if (!values.contains(it.key()))
            values.insert(it.key(), it.value());
    }
}

const FileSettings &loadedFileSettings()
{
    FileSettings &settings = fileSettings();
    if (settings.loaded)
        return settings;
    // The user's folder first, then the machine's folders in their order.
    // Anything at a settings file's place is read or warned about: a FIFO, a folder or a
    // link loop there is a mistake that an adult should hear of, not a silent gap.
    settings.files.clear();
    for (const QString &folder : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation)) {
        const QString path = folder + u'/' + QLatin1String(kSettingsFileName);
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && !settings.files.contains(path))
            settings.files.append(path);
    }
    settings.values.clear();
    for (const QString &path : std::as_const(settings.files))
        readFile(path, settings.values);
    settings.loaded = true;
    return settings;
}

} // namespace

namespace {

// The values given on the command line, by environment variable.
QHash<QString, QString> &commandLineSettings()
{
    static QHash<QString, QString> values;
    return values;
}

} // namespace

void setCommandLineSetting(const Setting &setting, const QString &value)
{
    if (value.trimmed().isEmpty())
        commandLineSettings().remove(QLatin1String(setting.environment));
    else
        commandLineSettings().insert(QLatin1String(setting.environment), value);
}

std::optional<SettingValue> lookupSetting(const Setting &setting)
{
    const QString fromCommandLine = commandLineSettings().value(QLatin1String(setting.environment));
    if (!fromCommandLine.isEmpty())
        return SettingValue{fromCommandLine.trimmed(), QStringLiteral("command line")};
    // An empty variable counts as unset, as in a shell's VAR= command.
    const QString fromEnvironment = qEnvironmentVariable(setting.environment).trimmed();
    if (!fromEnvironment.isEmpty())
        return SettingValue{fromEnvironment,
                            QStringLiteral("environment ") + QLatin1String(setting.environment)};
    const FileSettings &settings = loadedFileSettings();
    const auto it = settings.values.constFind(QLatin1String(setting.key));
    if (it != settings.values.cend())
        return *it;
    return std::nullopt;
}

QString publisherKeysText()
{
    return settingText(kPublisherKeysSetting, QStringLiteral(BRIMBLE_PUBLISHER_KEYS_DEFAULT)).trimmed();
}

QString settingText(const Setting &setting, const QString &defaultValue)
{
    const std::optional<SettingValue> found = lookupSetting(setting);
    return found ? found->value : defaultValue;
}

bool settingFlag(const Setting &setting, bool defaultValue)
{
    const std::optional<SettingValue> found = lookupSetting(setting);
    if (!found)
        return defaultValue;
    const QString value = found->value.toLower();
    if (value == u"true" || value == u"yes" || value == u"on" || value == u"1")
        return true;
    if (value == u"false" || value == u"no" || value == u"off" || value == u"0")
        return false;
    // Said once per value, however often the setting is asked for.
    static QSet<QString> reported;
    const QString report = QStringLiteral("%1 = \"%2\" (%3) is not true or false; using %4")
                               .arg(QLatin1String(setting.key), found->value, found->source,
                                    defaultValue ? QStringLiteral("true") : QStringLiteral("false"));
    if (!reported.contains(report)) {
        reported.insert(report);
        qCWarning(lcSettings).noquote() << report;
    }
    return defaultValue;
}

QStringList settingsFiles()
{
    return loadedFileSettings().files;
}

void reloadSettingsFiles()
{
    fileSettings().loaded = false;
}

} // namespace brimble
