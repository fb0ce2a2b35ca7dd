#pragma once

#include <QCoroTask>
#include <QString>

namespace brimble {

// What the platform says about this machine, unedited.
struct MachineInfo {
    QString computerName;    // the name the user gave the computer, as stored (may be blank)
    QString modelIdentifier; // the maker's model of the machine (may be blank)
    // The local user running the app: the account's full name where it has one, else
    // the login name (may be blank when neither can be read). Two accounts on one
    // machine are told apart by it.
    QString userName;
};

// Reads the machine's information; throws when the platform cannot answer.
class DeviceInfoSource {
public:
    virtual ~DeviceInfoSource() = default;
    virtual QCoro::Task<MachineInfo> machineInfo() = 0;
};

} // namespace brimble
