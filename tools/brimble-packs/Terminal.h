#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>

// What brimble-packs writes: its lines on stdout and stderr, progress, and failures.
namespace brimble::packscli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

void writeOut(const QString &text);
// Writes the text and a line break to stderr.
void writeError(const QString &text);
// Reports a failure: the pack system's own message unchanged (the app's text), then its
// cause in plain English; anything else plainly. Returns kExitFailure.
int reportFailure(std::exception_ptr error);
// Says what is wrong with the command line and ends the program with kExitUsage.
[[noreturn]] void usageError(const QString &message);
// Left-aligned columns, two spaces apart.
void writeTable(const QList<QStringList> &rows);

// Shows progress either as one line per report or as a progress bar on a terminal.
class ProgressView {
public:
    explicit ProgressView(bool porcelain);
    void report(const QString &packId, double fraction, const QString &message);
    void finishLine();

private:
    bool _porcelain;
    bool _burmese;
    bool _drawn = false;
    QString _lastPack;
    QElapsedTimer _sinceDraw;
};

} // namespace brimble::packscli
