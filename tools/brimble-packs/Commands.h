#pragma once

#include <QString>
#include <QStringList>

#include <QCoroTask>

namespace brimble {
class AssetPackManager;
}

// The commands of brimble-packs; each completes with the program's exit status.
namespace brimble::packscli {

// What the command line gives a command.
struct Invocation {
    QStringList arguments; // after the command's name
    // The pack system of this run, for the commands that work on installed packs.
    AssetPackManager *manager = nullptr;
    bool porcelain = false;
    bool force = false;
    bool quick = false;
    bool media = true;
    bool ensureMedia = false; // ensure --media
    QString mediaDir;
    QString signKey;
    qint64 serial = 0;
};

QCoro::Task<int> runEnsure(Invocation invocation);
QCoro::Task<int> runStatus(Invocation invocation);
QCoro::Task<int> runVerify(Invocation invocation);
QCoro::Task<int> runRepair(Invocation invocation);
QCoro::Task<int> runRemove(Invocation invocation);
QCoro::Task<int> runMirror(Invocation invocation);
QCoro::Task<int> runBuild(Invocation invocation);
QCoro::Task<int> runKeygen(Invocation invocation);
QCoro::Task<int> runPublicKey(Invocation invocation);
QCoro::Task<int> runSign(Invocation invocation);
QCoro::Task<int> runVerifyManifest(Invocation invocation);
QCoro::Task<int> runSettings(Invocation invocation);
QCoro::Task<int> runDiscover(Invocation invocation); // Discover.cpp

} // namespace brimble::packscli
